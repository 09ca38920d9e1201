/*
 * Turns an item's outside bytes into safe-to-use values. clean_item_name loops drop_prefix until
 * nothing applies and then splits the name into components. parse_ut_extra walks the extra field's
 * blocks, and item_file_times merges their times over the DOS time.
 */
#include "service/zip_item.h"

#include <ctime>

#include "shared/coding.h"

namespace livepeer {
namespace {

constexpr uint16_t kUtBlock = 0x5455;

// Drops one prefix the cleaning rules name; false when none applies.
bool drop_prefix(std::string_view& s) {
  // "C:\a" drops "C:", and the next pass drops "\", leaving "a".
  if (s.size() >= 2 && s[1] == ':') {
    s.remove_prefix(2);
    return true;
  }
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) {
    s.remove_prefix(1);
    return true;
  }
  // "x\..\y/../z" loses "x\..\" on one pass and "y/../" on the next, leaving "z".
  for (const char* step : {"\\..\\", "\\../", "/../", "/..\\"}) {
    const size_t at = s.find(step);
    if (at != std::string_view::npos) {
      s.remove_prefix(at + 4);
      return true;
    }
  }
  return false;
}

}  // namespace

bool clean_item_name(std::string_view stored, std::string& cleaned) {
  // Length and NUL are checked on the raw stored name, before any prefix is dropped.
  if (stored.size() > kMaxItemName || stored.find('\0') != std::string_view::npos) return false;
  while (drop_prefix(stored)) {
  }
  std::string out(stored);
  bool any = false;
  size_t start = 0;
  // Running to i == size closes the last component; each "\" becomes "/" just before the separator
  // test, so "a\.." still yields a ".." part.
  for (size_t i = 0; i <= out.size(); ++i) {
    if (i < out.size() && out[i] == '\\') out[i] = '/';
    if (i == out.size() || out[i] == '/') {
      const std::string_view part = std::string_view(out).substr(start, i - start);
      if (part == "..") return false;
      if (!part.empty() && part != ".") any = true;
      start = i + 1;
    }
  }
  // A name of only separators and "." parts, such as "./", is refused.
  if (!any) return false;
  cleaned = std::move(out);
  return true;
}

bool parse_ut_extra(const uint8_t* extra, size_t length, ut_times& out) {
  size_t pos = 0;
  while (extra && length - pos >= 4) {
    const uint16_t id = orvo::DecodeFixed16LE(extra + pos);
    const size_t size = orvo::DecodeFixed16LE(extra + pos + 2);
    const uint8_t* data = extra + pos + 4;
    // Rejecting an overrunning block keeps pos at most length, so the unsigned subtractions cannot
    // wrap.
    if (size > length - pos - 4) return false;
    pos += 4 + size;
    if (id != kUtBlock) continue;
    ut_times t;
    if (size >= 1) {
      const uint8_t flags = data[0];
      size_t at = 1;
      bool* has[] = {&t.has_write, &t.has_access, &t.has_create};
      uint32_t* value[] = {&t.write, &t.access, &t.create};
      for (int bit = 0; bit < 3; ++bit) {
        // A set bit without four bytes left leaves its flag false.
        if (!(flags & (1u << bit)) || size - at < 4) continue;
        *has[bit] = true;
        *value[bit] = orvo::DecodeFixed32LE(data + at);
        at += 4;
      }
    }
    // The first UT block wins; any later one is ignored.
    out = t;
    return true;
  }
  return false;
}

int64_t dos_local_seconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  // The month is already 0-11, so no adjustment is made.
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm));
}

file_times item_file_times(int64_t dos_seconds, const uint8_t* extra, size_t length) {
  // Both times start at the DOS time; the UT creation time is never used.
  file_times t{dos_seconds, dos_seconds};
  ut_times ut;
  if (parse_ut_extra(extra, length, ut)) {
    if (ut.has_write) t.write = ut.write;
    if (ut.has_access) t.access = ut.access;
  }
  return t;
}

}  // namespace livepeer
