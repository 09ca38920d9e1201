#pragma once
// What an item of the self-update package says about itself, read from outside bytes: its stored
// name, cleaned into a name that stays inside the folder it is unpacked into, and its times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace livepeer {

// The longest stored name an item may have.
constexpr size_t kMaxItemName = 260;

// Cleans a stored name: repeatedly drops a leading drive prefix (any character and ":"), a
// leading "/" or "\", and everything up to and including the first "\..\" (else "\../", "/../",
// "/..\"). "\" separates like "/"; `cleaned` uses "/". False (the whole package is refused) for a
// name over kMaxItemName characters, one holding a NUL, and one that is empty or still has a ".."
// component once cleaned.
bool clean_item_name(std::string_view stored, std::string& cleaned);

// The times of an "UT" (0x5455) extra block: a flags byte, then a little-endian u32 for each of
// write (bit 0), access (bit 1) and creation (bit 2) time, each present only when its bit is set
// and its bytes are inside the block.
struct ut_times {
  bool has_write = false;
  bool has_access = false;
  bool has_create = false;
  uint32_t write = 0;
  uint32_t access = 0;
  uint32_t create = 0;
};

// Finds the "UT" block among the extra field's blocks (u16 id, u16 size, data; little-endian).
// False when there is none, or the blocks run past the field before it.
bool parse_ut_extra(const uint8_t* extra, size_t length, ut_times& out);

// An item's DOS date and time (local time; month 0-11, full year) as Unix seconds, by mktime
// with daylight saving left to the time zone rules.
int64_t dos_local_seconds(int year, int month, int day, int hour, int minute, int second);

// Access and write time of an unpacked file: the UT times where present, else the DOS time.
struct file_times {
  int64_t access;
  int64_t write;
};
file_times item_file_times(int64_t dos_seconds, const uint8_t* extra, size_t length);

}  // namespace livepeer
