#pragma once
// Splits an http address into what a request needs: the host, the port and the request target
// (path, then query and fragment as written).
#include <cstdint>
#include <string>
#include <string_view>

struct url_parts {
  std::string host;  // at most kMaxUrlPart characters
  uint16_t port = 80;
  std::string path;  // path + query + fragment, at most kMaxUrlPart characters
};

constexpr size_t kMaxUrlPart = 2082;

// False for a scheme other than http, an empty host, a bad port, a path that is empty or one
// character long, and an address with spaces or control characters (they would end up in the
// request line).
bool url_split(std::string_view address, url_parts& out);
