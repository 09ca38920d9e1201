#pragma once
// Reads one HTTP response as it arrives: the header once its empty line is in, then the body.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/byte_chain.h"

namespace livepeer {

// A "Content-Range" value "bytes first-last/total".
struct http_content_range {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};

class http_response {
 public:
  // A header must end within this many bytes.
  static constexpr uint32_t kHeaderWindow = 10239;

  using content_range = http_content_range;

  // Takes the next received bytes. False when they are refused: the body has reached a known
  // Content-Length, or the header did not end within kHeaderWindow bytes (the response can never
  // complete; nothing more is buffered). Body bytes beyond a known Content-Length are dropped.
  bool feed(const void* data, uint32_t count);

  // Hands out up to `count` buffered body bytes. `offset` is the body position of the first one,
  // `remaining` the body bytes not yet handed out (content length - handed out). Before the
  // header is complete both are -1 and nothing is copied.
  uint32_t read_body(int64_t* offset, int64_t* remaining, void* buffer, uint32_t count);

  // The first header whose name equals `name` ignoring case; "" when none.
  const std::string& header(const std::string& name) const;

  bool header_complete() const { return header_complete_; }
  // The header up to and including its empty line.
  const std::string& header_text() const { return header_text_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  int32_t status() const { return status_; }
  // 0 while not known.
  int64_t content_length() const { return content_length_; }
  int64_t received() const { return received_; }
  uint32_t buffered() const { return body_.size(); }
  const std::optional<content_range>& range() const { return range_; }

 private:
  void parse_header();
  const std::string* find_header(std::string_view name) const;
  void take_body(const uint8_t* data, uint32_t count);

  byte_chain body_;
  std::string window_;  // the header bytes while its end has not arrived
  size_t scanned_ = 0;  // bytes of window_ already searched for the empty line
  bool header_complete_ = false;
  std::string header_text_;
  std::map<std::string, std::string> headers_;
  int32_t status_ = 0;
  int64_t content_length_ = 0;
  int64_t received_ = 0;
  std::optional<content_range> range_;
};

}  // namespace livepeer
