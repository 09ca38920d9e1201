#pragma once
// The module version record: what a Windows version resource gave, embedded in our ELF files by
// cmake/version_record.cmake and read back from a file on disk without loading it.
//
// Layout, anywhere in the file: the 9 bytes "ORVOVREC" 0x01, then pairs of NUL-terminated texts
// (key, value), ended by an empty key (one more NUL). The record, magic excluded, must end within
// 10,240 bytes. The first well-formed record in the file counts. A test fixture can write one with
//   b"ORVOVREC\x01ProductVersion\x0022\x00FileVersion\x0022\x00\x00"
#include <string>
#include <utility>
#include <vector>

namespace platform {

using VersionRecordEntries = std::vector<std::pair<std::string, std::string>>;

// The value of `key` ("ProductVersion", "FileVersion") in the record of the file at `path`.
// False when the file cannot be read, holds no well-formed record or the record lacks the key.
bool read_version_record(const std::string& path, const std::string& key, std::string& value);

// Every (key, value) pair of the file's record, in order. False as above.
bool read_version_record_entries(const std::string& path, VersionRecordEntries& entries);

// The bytes of a record holding `entries` (magic included), for writing fixtures. Keys must not
// be empty and no text may hold a NUL.
std::string make_version_record(const VersionRecordEntries& entries);

}  // namespace platform
