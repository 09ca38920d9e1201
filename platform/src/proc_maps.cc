/*
 * Parses the text of /proc/self/maps to find which file-backed mapping holds an address and
 * whether a byte range is writable. read_self copies the file into a caller's buffer, and
 * find_module and writable then scan that text line by line through next_line. The path in each
 * parsed record points into that same text, so the text must outlive any mapping filled from it.
 */
#include "platform/proc_maps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "shared/hex.h"

namespace platform::maps {
namespace {

// One parsed maps line covering the half-open range [start, end); path is not NUL-terminated and
// is only path_length bytes long.
struct line {
  uint64_t start = 0, end = 0;
  bool writable = false;
  const char* path = nullptr;
  size_t path_length = 0;
};

// Reads "start-end perms offset dev inode [path]" at text[pos]; moves pos past the line.
bool next_line(const char* text, size_t length, size_t& pos, line& out) {
  if (pos >= length) return false;
  size_t i = pos;
  size_t eol = i;
  while (eol < length && text[eol] != '\n') ++eol;
  pos = eol < length ? eol + 1 : length;
  out = line();
  int d;
  while (i < eol && (d = orvo::hex_value(text[i])) >= 0) out.start = out.start << 4 | d, ++i;
  if (i < eol && text[i] == '-') ++i;
  while (i < eol && (d = orvo::hex_value(text[i])) >= 0) out.end = out.end << 4 | d, ++i;
  if (i < eol && text[i] == ' ') ++i;
  // The perms field is four characters with the write flag second, so "rw-p" sets writable.
  if (i + 4 <= eol) out.writable = text[i + 1] == 'w';
  // Three more fields (offset, device, inode), then the path after the blanks.
  for (int field = 0; field < 4 && i < eol; ++field) {
    while (i < eol && text[i] != ' ') ++i;
    while (i < eol && text[i] == ' ') ++i;
  }
  if (i < eol) {
    out.path = text + i;
    out.path_length = eol - i;
  }
  return true;
}

bool same_path(const line& a, const line& b) {
  if (a.path_length != b.path_length) return false;
  for (size_t i = 0; i < a.path_length; ++i)
    if (a.path[i] != b.path[i]) return false;
  return true;
}

}  // namespace

// Returns the number of bytes read, at most size, or 0 when open fails; longer text is cut off and
// nothing NUL-terminates it.
size_t read_self(char* buffer, size_t size) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < size) {
    const ssize_t n = ::read(fd, buffer + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += size_t(n);
  }
  ::close(fd);
  return total;
}

bool find_module(const char* text, size_t length, uint64_t address, mapping& out) {
  size_t pos = 0;
  line l, found;
  bool have = false;
  while (!have && next_line(text, length, pos, l)) {
    // Only paths that start with '/' count, so anonymous regions and bracketed ones such as [heap]
    // are skipped.
    if (address >= l.start && address < l.end && l.path_length && l.path[0] == '/') {
      found = l;
      have = true;
    }
  }
  if (!have) return false;
  // Its number among the same file's mappings up to it.
  unsigned index = 0;
  pos = 0;
  // The count includes the found line itself, so it starts at 1: for a file mapped in three
  // regions with the address in the second, index is 2.
  while (next_line(text, length, pos, l)) {
    if (same_path(l, found)) ++index;
    if (l.start == found.start) break;
  }
  out.start = found.start;
  out.end = found.end;
  out.writable = found.writable;
  out.path = found.path;
  out.path_length = found.path_length;
  out.index = index;
  return true;
}

bool writable(const char* text, size_t length, uint64_t first, uint64_t count) {
  // Ranges that would wrap past 2^64 are refused; otherwise the whole range must lie inside one
  // writable mapping, even when its neighbours are writable too.
  if (first + count < first) return false;
  size_t pos = 0;
  line l;
  while (next_line(text, length, pos, l))
    if (l.writable && first >= l.start && first + count <= l.end) return true;
  return false;
}

}  // namespace platform::maps
