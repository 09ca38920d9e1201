#pragma once
// The one HTTP helper (in place of WinHTTP, XMLHTTP and URL monikers), on libcurl. Every request
// has time limits, follows at most a few redirects, speaks http and https only, and caps the body
// it keeps. Safe to call from any thread.
#include <atomic>
#include <cstddef>
#include <string>

namespace platform::http {

struct Options {
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 10000;  // the whole request, name resolution included
  size_t max_body = 1 << 20;      // a longer body ends the transfer (too_large)
  long max_redirects = 5;
  const std::atomic<bool>* cancel = nullptr;  // set to abandon the request
};

struct Response {
  bool ok = false;         // a complete response arrived (any HTTP status)
  bool too_large = false;  // the body passed max_body; ok is false and body is empty
  long status = 0;
  std::string body;
  std::string error;  // why it failed
};

Response get(const std::string& url, const Options& options = Options());

}  // namespace platform::http
