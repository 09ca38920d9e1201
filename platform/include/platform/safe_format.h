#pragma once
// Text into a fixed buffer for signal handlers: no allocation, no locale, no stdio. What does not
// fit is cut; the text stays NUL-terminated.
#include <cstddef>
#include <cstdint>

namespace platform {

class safe_writer {
 public:
  safe_writer(char* buffer, size_t size) : buffer_(buffer), size_(size) {
    if (size_) buffer_[0] = 0;
  }
  safe_writer& text(const char* s);
  safe_writer& text(const char* s, size_t n);
  // Upper-case hexadecimal, at least `width` digits (zero-padded), every digit of the value.
  safe_writer& hex(uint64_t value, int width = 1);
  // Decimal, at least `width` digits (zero-padded).
  safe_writer& dec(uint64_t value, int width = 1);
  size_t length() const { return length_; }
  bool cut() const { return cut_; }

 private:
  void put(char c);
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
  bool cut_ = false;
};

}  // namespace platform
