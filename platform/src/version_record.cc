#include "platform/version_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

constexpr size_t kMaxRecord = 10240;  // bytes after the magic, terminator included

// The magic is assembled at run time from two halves, stored with bit 5 flipped and read through
// volatile storage, so that this library's own file never holds it and is never taken for a
// versioned module.
std::string magic() {
  static volatile const char head[] = {'o', 'r', 'v', 'o'};
  static volatile const char tail[] = {'v', 'r', 'e', 'c', '\x21'};
  std::string m;
  for (char c : head) m += char(c ^ 0x20);
  for (char c : tail) m += char(c ^ 0x20);
  return m;
}

// Parses the pairs that follow a magic into `entries`. False when they are not well formed within
// the limit.
bool parse_record(const char* p, size_t avail, VersionRecordEntries& entries) {
  size_t limit = avail < kMaxRecord ? avail : kMaxRecord;
  size_t pos = 0;
  entries.clear();
  for (;;) {
    const void* nul = memchr(p + pos, '\0', limit - pos);
    if (!nul) return false;
    size_t k_end = size_t(static_cast<const char*>(nul) - p);
    if (k_end == pos) return true;  // the empty key ends the record
    std::string k(p + pos, k_end - pos);
    pos = k_end + 1;
    if (pos >= limit) return false;
    nul = memchr(p + pos, '\0', limit - pos);
    if (!nul) return false;
    size_t v_end = size_t(static_cast<const char*>(nul) - p);
    entries.emplace_back(std::move(k), std::string(p + pos, v_end - pos));
    pos = v_end + 1;
    if (pos >= limit) return false;
  }
}

}  // namespace

bool read_version_record_entries(const std::string& path, VersionRecordEntries& entries) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return false;
  }
  size_t size = size_t(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return false;
  const char* data = static_cast<const char*>(map);
  const std::string m = magic();
  bool result = false;
  size_t pos = 0;
  while (pos < size) {
    const void* hit = memmem(data + pos, size - pos, m.data(), m.size());
    if (!hit) break;
    size_t at = size_t(static_cast<const char*>(hit) - data);
    size_t body = at + m.size();
    VersionRecordEntries found;
    if (parse_record(data + body, size - body, found)) {
      entries = std::move(found);
      result = true;
      break;  // the first well-formed record is the one
    }
    pos = at + 1;
  }
  munmap(map, size);
  return result;
}

bool read_version_record(const std::string& path, const std::string& key, std::string& value) {
  VersionRecordEntries entries;
  if (!read_version_record_entries(path, entries)) return false;
  for (const auto& e : entries) {
    if (e.first == key) {
      value = e.second;
      return true;
    }
  }
  return false;
}

std::string make_version_record(const VersionRecordEntries& entries) {
  std::string out = magic();
  for (const auto& e : entries) {
    out += e.first;
    out += '\0';
    out += e.second;
    out += '\0';
  }
  out += '\0';
  return out;
}

}  // namespace platform
