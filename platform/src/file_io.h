#pragma once
// Whole-file reads and writes on descriptors, retrying interrupted calls. Internal to libplatform.
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::detail {

// Appends everything up to end of file to `out`. False on a read error (errno tells).
inline bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
  }
}

inline bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace platform::detail
