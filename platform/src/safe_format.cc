/*
 * Formats text and numbers into a fixed caller buffer without ever writing past its end. Each put
 * keeps a NUL after the last character; once only the terminator's byte is left, it drops the
 * character and sets cut_. Every formatting method returns the writer, so calls chain.
 */
#include "platform/safe_format.h"

namespace platform {

void safe_writer::put(char c) {
  if (length_ + 1 >= size_) {
    cut_ = true;
    return;
  }
  buffer_[length_++] = c;
  buffer_[length_] = 0;
}

safe_writer& safe_writer::text(const char* s) {
  while (s && *s) put(*s++);
  return *this;
}

safe_writer& safe_writer::text(const char* s, size_t n) {
  for (size_t i = 0; s && i < n; ++i) put(s[i]);
  return *this;
}

safe_writer& safe_writer::hex(uint64_t value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value);
  // Pads with zeros up to width, so hex(0xA, 4) writes "000A"; longer numbers are never cut to
  // width.
  for (int i = n; i < width; ++i) put('0');
  while (n) put(digits[--n]);
  return *this;
}

safe_writer& safe_writer::dec(uint64_t value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value);
  for (int i = n; i < width; ++i) put('0');
  while (n) put(digits[--n]);
  return *this;
}

}  // namespace platform
