#pragma once
// The service's HTTP/1.1 client request: fixed default headers, formatted into a caller's buffer.
#include <cstdint>
#include <map>
#include <string>

namespace livepeer {

class http_request {
 public:
  // Sets the default headers: Accept, Accept-Language, Accept-Encoding, User-Agent "HTTP-TOOL",
  // Content-Length "0", Connection "Close".
  explicit http_request(std::string url);
  virtual ~http_request() = default;

  // Adds or replaces a header; names are compared exactly.
  void set_header(const std::string& name, const std::string& value);

  // Formats the request into `buffer`: request line, the headers in ascending byte order of their
  // names, the empty line. Sets "Host" from the URL unless it is set, and "Range" when
  // first + length is not 0 ("bytes=first-" for length 0); both stay in the header map. Adds a
  // NUL when room is left. The length, or 0 when the URL has no host or the text does not fit.
  uint32_t build(char* buffer, uint32_t size, int64_t range_first, int64_t range_length);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const std::map<std::string, std::string>& headers() const { return headers_; }

 protected:
  std::string method_ = "GET";
  std::string version_ = "HTTP/1.1";
  std::string url_;
  std::map<std::string, std::string> headers_;

  // Writes the header text into buffer[0, size) and answers its length; 0 when the URL has no
  // usable host or the text does not fit. Adds no NUL.
  uint32_t write_header(char* buffer, uint32_t size, int64_t range_first, int64_t range_length);
};

class http_post : public http_request {
 public:
  explicit http_post(std::string url);

  // Sets "Content-Length" to `body_len`, builds the header (no range) and appends the body. The
  // total length, or 0 unless header and body both fit (a NUL follows when room is left).
  uint32_t build_post(char* buffer, uint32_t size, const void* body, uint32_t body_len);
};

}  // namespace livepeer
