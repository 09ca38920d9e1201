#pragma once
// The control port's request parser: request line and header lines up to the empty line.
#include <cstdint>
#include <map>
#include <string>

namespace livepeer {

class http_server_request {
 public:
  enum : int32_t { kComplete = 0, kIncomplete = 1, kOutOfMemory = 3 };

  // Parses everything received so far (the whole request from its first byte). kIncomplete until
  // the empty line has arrived. A malformed line ends the parse and the request counts as complete
  // with the fields read so far; a malformed request line leaves method, URI and version empty.
  int32_t parse(const void* data, uint32_t count);
  void reset();

  int32_t state() const { return state_; }
  // Bytes up to and including the empty line.
  uint32_t header_length() const { return header_length_; }
  const std::string& method() const { return method_; }
  const std::string& uri() const { return uri_; }
  const std::string& version() const { return version_; }
  // Names as written.
  const std::map<std::string, std::string>& headers() const { return headers_; }

 private:
  bool parse_request_line(const std::string& line);

  int32_t state_ = kIncomplete;
  uint32_t header_length_ = 0;
  std::string method_;
  std::string uri_;
  std::string version_;
  std::map<std::string, std::string> headers_;
};

}  // namespace livepeer
