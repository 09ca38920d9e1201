/*
 * Emulates the Windows version-info calls on top of the embedded version record. build_block turns
 * the record's backslash-prefixed entries into a flat, length-prefixed block;
 * GetFileVersionInfoSize measures that block, GetFileVersionInfo copies it, and VerQueryValue
 * walks it by key. make_fixed_file_info and make_version_resource_record go the other way,
 * producing the hex-encoded entries that build_block later decodes.
 */
#include "platform/version_resource.h"

#include <cstring>

#include "platform/text.h"
#include "platform/version_record.h"
#include "shared/hex.h"

namespace platform {
namespace {

// The block GetFileVersionInfo fills: a 32-bit entry count, then per entry a 32-bit key length,
// the key, a 32-bit value length and the value. Lengths are in host order: a block never leaves
// the process. Binary values are decoded from their hexadecimal text; string values keep a
// terminating NUL.

const char kFixedKey[] = "\\";
const char kTranslationKey[] = "\\VarFileInfo\\Translation";


// out is sized to half the text before decoding into it; success is whatever decode_hex reports.
bool from_hex(const std::string& text, std::string& out) {
  out.assign(text.size() / 2, '\0');
  return orvo::decode_hex(text.data(), text.size(), reinterpret_cast<uint8_t*>(out.data()));
}

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  memcpy(b, &v, 4);
  out.append(b, 4);
}

// The block for the file, or empty when it has no version resource. Malformed binary values are
// left out, as if the resource lacked them.
std::string build_block(const std::string& path) {
  VersionRecordEntries entries;
  if (!read_version_record_entries(path, entries)) return std::string();
  std::string body;
  uint32_t count = 0;
  for (const auto& e : entries) {
    // Only keys that start with a backslash become block entries. The fixed info must decode to
    // exactly kFixedFileInfoSize bytes. The translation key is matched ignoring ASCII case. Any
    // other key is kept as text plus a NUL, so "1.0" gets a value length of 4.
    if (e.first.empty() || e.first[0] != '\\') continue;
    std::string value;
    if (e.first == kFixedKey) {
      if (!from_hex(e.second, value) || value.size() != kFixedFileInfoSize) continue;
    } else if (iequals(e.first, kTranslationKey)) {
      if (!from_hex(e.second, value)) continue;
    } else {
      value = e.second;
      value += '\0';
    }
    put_u32(body, uint32_t(e.first.size()));
    body += e.first;
    put_u32(body, uint32_t(value.size()));
    body += value;
    ++count;
  }
  // A record with no usable entries gives an empty block, so the size call reports 0, as for a
  // file without a resource.
  if (count == 0) return std::string();
  std::string block;
  put_u32(block, count);
  return block + body;
}

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Builds the whole block just to measure it; GetFileVersionInfo builds it again and so reads the
// file a second time.
uint32_t GetFileVersionInfoSize(const std::string& path) {
  return uint32_t(build_block(path).size());
}

bool GetFileVersionInfo(const std::string& path, uint32_t size, void* data) {
  std::string block = build_block(path);
  // size is the capacity of the caller's buffer; a larger block is refused, not truncated.
  if (block.empty() || block.size() > size || data == nullptr) return false;
  memcpy(data, block.data(), block.size());
  return true;
}

// Returns the first entry whose key equals sub_block ignoring ASCII case. buffer points into block
// itself, and string lengths count their NUL.
bool VerQueryValue(const void* block, const std::string& sub_block, const void** buffer,
                   uint32_t* len) {
  if (block == nullptr || buffer == nullptr || len == nullptr) return false;
  const char* p = static_cast<const char*>(block);
  uint32_t count;
  memcpy(&count, p, 4);
  p += 4;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t key_len, value_len;
    memcpy(&key_len, p, 4);
    std::string key(p + 4, key_len);
    p += 4 + key_len;
    memcpy(&value_len, p, 4);
    p += 4;
    if (iequals(key, sub_block)) {
      *buffer = p;
      *len = value_len;
      return true;
    }
    p += value_len;
  }
  return false;
}

std::array<uint8_t, kFixedFileInfoSize> make_fixed_file_info(const uint16_t file_version[4],
                                                             const uint16_t product_version[4],
                                                             bool signature) {
  std::array<uint8_t, kFixedFileInfoSize> f{};
  uint8_t* p = f.data();
  put_le32(p + 0, signature ? kFixedFileInfoSignature : 0);
  put_le32(p + 4, 0x00010000);  // structure version 1.0
  put_le32(p + 8, uint32_t(file_version[0]) << 16 | file_version[1]);
  put_le32(p + 12, uint32_t(file_version[2]) << 16 | file_version[3]);
  put_le32(p + 16, uint32_t(product_version[0]) << 16 | product_version[1]);
  put_le32(p + 20, uint32_t(product_version[2]) << 16 | product_version[3]);
  put_le32(p + 24, 0x3F);        // flags mask
  put_le32(p + 32, 0x00040004);  // VOS_NT_WINDOWS32
  put_le32(p + 36, 1);           // VFT_APP
  return f;
}

std::string make_version_resource_record(
    const VersionResource& resource,
    const std::vector<std::pair<std::string, std::string>>& plain) {
  // Plain pairs come first, so when a key is duplicated VerQueryValue finds the plain value.
  VersionRecordEntries entries(plain.begin(), plain.end());
  if (resource.has_fixed)
    entries.emplace_back(kFixedKey, orvo::hex_lower(resource.fixed.data(), resource.fixed.size()));
  if (!resource.translations.empty()) {
    std::string bytes;
    // Each translation is four bytes, language then code page, each little-endian: (0x0409,
    // 0x04B0) becomes "0904b004".
    for (const auto& t : resource.translations) {
      uint8_t b[4];
      put_le16(b, t.first);
      put_le16(b + 2, t.second);
      bytes.append(reinterpret_cast<const char*>(b), 4);
    }
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());
    entries.emplace_back(kTranslationKey, orvo::hex_lower(raw, bytes.size()));
  }
  for (const auto& s : resource.strings)
    entries.emplace_back("\\StringFileInfo\\" + s.table + "\\" + s.name, s.value);
  return make_version_record(entries);
}

}  // namespace platform
