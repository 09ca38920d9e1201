/*
 * Builds HTTP request text in a caller's buffer. The constructor seeds default headers.
 * write_header adds Host and Range, then writes the request line and the headers in the map's
 * sorted order. build and build_post add a terminating NUL or the body. Each returns 0 rather than
 * a cut-off length when the text does not fit.
 */
#include "net/http_request.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "net/net_helpers.h"

namespace livepeer {

namespace {

// Appends into a fixed buffer and remembers whether everything fitted.
class bounded_writer {
 public:
  bounded_writer(char* buffer, uint32_t size) : buffer_(buffer), size_(size) {}
  bounded_writer& operator<<(std::string_view s) {
    // Compares against the room that is left, so len_ + s.size() is never computed and cannot
    // wrap; after one miss every later piece is skipped, however small.
    if (fits_ && s.size() <= size_ - len_) {
      std::memcpy(buffer_ + len_, s.data(), s.size());
      len_ += uint32_t(s.size());
    } else {
      fits_ = false;
    }
    return *this;
  }
  bool fits() const { return fits_; }
  uint32_t length() const { return len_; }

 private:
  char* buffer_;
  uint32_t size_;
  uint32_t len_ = 0;
  bool fits_ = true;
};

}  // namespace

http_request::http_request(std::string url) : url_(std::move(url)) {
  headers_["Accept"] = "*/*";
  headers_["Accept-Language"] = "zh-cn";
  headers_["Accept-Encoding"] = "gzip, deflate";
  headers_["User-Agent"] = "HTTP-TOOL";
  headers_["Content-Length"] = "0";
  headers_["Connection"] = "Close";
}

void http_request::set_header(const std::string& name, const std::string& value) {
  headers_[name] = value;
}

uint32_t http_request::write_header(char* buffer, uint32_t size, int64_t range_first,
                                    int64_t range_length) {
  std::string host;
  if (!host_of_url(url_, host)) return 0;
  // A Host header set by the caller is kept.
  if (headers_.find("Host") == headers_.end()) headers_["Host"] = host;

  // Unsigned sums: a nonsense range must not overflow.
  uint64_t end = uint64_t(range_first) + uint64_t(range_length);
  // A total of 0 means no Range: first 100 with length 50 gives "bytes=100-149", and length 0
  // gives "bytes=100-".
  if (end != 0) {
    char range[64];
    if (range_length != 0)
      std::snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, range_first,
                    int64_t(end - 1));
    else
      std::snprintf(range, sizeof range, "bytes=%" PRId64 "-", range_first);
    headers_["Range"] = range;
  }

  // The path starts right after the host text; "/" when nothing follows it.
  size_t start = url_.find("http://");
  start = start == std::string::npos ? 0 : start + 7;
  size_t path_at = start + host.size();
  std::string_view path = path_at < url_.size() ? std::string_view(url_).substr(path_at) : "/";

  bounded_writer out(buffer, size);
  out << method_ << " " << path << " " << version_ << "\r\n";
  for (const auto& [name, value] : headers_) out << name << ": " << value << "\r\n";
  out << "\r\n";
  return out.fits() ? out.length() : 0;
}

uint32_t http_request::build(char* buffer, uint32_t size, int64_t range_first,
                             int64_t range_length) {
  uint32_t len = write_header(buffer, size, range_first, range_length);
  // The NUL goes in only when there is room, so a request that fills the buffer exactly comes back
  // without one.
  if (len != 0 && len < size) buffer[len] = '\0';
  return len;
}

http_post::http_post(std::string url) : http_request(std::move(url)) { method_ = "POST"; }

uint32_t http_post::build_post(char* buffer, uint32_t size, const void* body, uint32_t body_len) {
  char length[16];
  std::snprintf(length, sizeof length, "%u", body_len);
  headers_["Content-Length"] = length;
  uint32_t len = write_header(buffer, size, 0, 0);
  // size - len cannot underflow, since the writer never reports more than size bytes.
  if (len == 0 || body_len > size - len) return 0;
  if (body_len) std::memcpy(buffer + len, body, body_len);
  len += body_len;
  if (len < size) buffer[len] = '\0';
  return len;
}

}  // namespace livepeer
