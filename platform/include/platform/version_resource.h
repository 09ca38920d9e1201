#pragma once
// Module version resources, as GetFileVersionInfo and VerQueryValue gave them, kept in the
// module's version record (platform/version_record.h) under keys that start with '\':
//
//   "\"                                  the 52-byte fixed information (VS_FIXEDFILEINFO), as 104
//                                        hexadecimal digits
//   "\VarFileInfo\Translation"           the translation list, 4 bytes per entry (language, then
//                                        code page, each 16-bit little-endian), as hexadecimal
//                                        digits
//   "\StringFileInfo\<llllcccc>\<name>"  a string of the table of language llll, code page cccc
//
// Plain keys of the record ("ProductVersion") are not part of the resource. A record with no '\'
// key is a module without a version resource. cmake/version_record.cmake writes these keys for
// every module it stamps, with one translation, 0804 04b0.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr size_t kFixedFileInfoSize = 52;

// Size of the block GetFileVersionInfo fills for the file; 0 when it has no version resource.
uint32_t GetFileVersionInfoSize(const std::string& path);
// Fills `data` (at least `size` bytes, as GetFileVersionInfoSize said). False when the file has
// no resource or it does not fit.
bool GetFileVersionInfo(const std::string& path, uint32_t size, void* data);
// Looks `sub_block` up in a filled block: "\" gives the fixed information,
// "\VarFileInfo\Translation" the translation bytes, "\StringFileInfo\<llllcccc>\<name>" a
// zero-terminated UTF-8 text (`len` counts its terminator). Names compare without regard to
// ASCII case. `buffer` points into the block.
bool VerQueryValue(const void* block, const std::string& sub_block, const void** buffer,
                   uint32_t* len);

// What a version resource holds, for writing one (tests and fixtures).
struct VersionResource {
  bool has_fixed = true;
  std::array<uint8_t, kFixedFileInfoSize> fixed{};
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
  struct String {
    std::string table;  // "080404b0"
    std::string name;
    std::string value;
  };
  std::vector<String> strings;
};

// A fixed information record: signature (unless `signature` is false), structure version 1.0,
// file and product versions from four 16-bit numbers each, an application's file type.
std::array<uint8_t, kFixedFileInfoSize> make_fixed_file_info(const uint16_t file_version[4],
                                                             const uint16_t product_version[4],
                                                             bool signature = true);

// The record bytes (platform/version_record.h) holding the resource, plus `plain` entries.
std::string make_version_resource_record(
    const VersionResource& resource,
    const std::vector<std::pair<std::string, std::string>>& plain = {});

}  // namespace platform
