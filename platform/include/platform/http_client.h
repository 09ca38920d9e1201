#pragma once
// The one HTTP helper (in place of WinHTTP, XMLHTTP and URL monikers), on libcurl. Every request
// has time limits, follows at most a few redirects and speaks http and https only; `get` caps the
// body it keeps, `get_stream` keeps nothing. Safe to call from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform::http {

struct Options {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 10000;  // the whole request, name resolution included; 0: no limit
  size_t max_body = 1 << 20;      // get: a longer body ends the transfer (too_large)
  long max_redirects = 5;         // 0: a redirect is answered like any other response
  const std::atomic<bool>* cancel = nullptr;  // set to abandon the request
  std::string user_agent;                     // empty: no User-Agent header
  // A transfer slower than `stall_bytes_per_second` for `stall_seconds` in a row ends (0: never).
  // libcurl averages the speed over its last few seconds: a stall after a burst of bytes is seen
  // up to about 5 s late.
  long stall_bytes_per_second = 1;
  long stall_seconds = 0;
};

struct Response {
  bool ok = false;         // a complete response arrived (any HTTP status)
  bool too_large = false;  // the body passed max_body; ok is false and body is empty
  long status = 0;
  std::string body;   // get only
  std::string error;  // why it failed
  int curl_code = 0;  // the transfer's CURLcode (0 when ok)
  bool connected = false;  // a connection stood and the request could go out
};

Response get(const std::string& url, const Options& options = Options());

// Receives each piece of the body as libcurl delivers it; false stops the transfer.
using PieceSink = std::function<bool(const char* data, size_t size)>;
// Called once, when the first connection stands and before the request is sent; false refuses
// (the request is not sent and the transfer ends).
using ConnectedHook = std::function<bool()>;

// A GET whose body goes to `on_piece` and is not kept (no body cap). `on_connected` is optional.
Response get_stream(const std::string& url, const Options& options, const PieceSink& on_piece,
                    const ConnectedHook& on_connected = ConnectedHook());

// The parts of an http or https address (as WinHttpCrackUrl gave them).
struct UrlParts {
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 address keeps its brackets
  uint16_t port = 0;   // the scheme's default when the address names none
  std::string path;    // without query and fragment; "/" when empty
};

// False for a text that is no address, or names another scheme; `error` (optional) gets the
// CURLUcode (CURLUE_UNSUPPORTED_SCHEME for another scheme).
bool crack_url(const std::string& url, UrlParts& out, int* error = nullptr);

}  // namespace platform::http
