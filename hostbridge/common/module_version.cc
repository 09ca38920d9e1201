/*
 * Reads a file's version resource once into a buffer and copies out its fixed block and the first
 * translation's language and code page. String lookups are then answered from that buffer, under
 * the table those two values name.
 */
#include "module_version.h"

#include <cstdio>
#include <cstring>

#include "shared/coding.h"
#include "text_cut.h"

namespace Common {

bool CModuleVersion::LoadVersionInfo(const std::string& path) {
  fixed_.fill(0);
  path_ = CutToUnits(path, 259);
  uint32_t size = platform::GetFileVersionInfoSize(path_);
  if (size == 0) return false;
  std::vector<uint8_t> data(size);
  if (!platform::GetFileVersionInfo(path_, size, data.data())) return false;
  data_ = std::move(data);
  const void* p = nullptr;
  uint32_t len = 0;
  if (platform::VerQueryValue(data_.data(), "\\", &p, &len))
    memcpy(fixed_.data(), p, len < fixed_.size() ? len : fixed_.size());
  if (platform::VerQueryValue(data_.data(), "\\VarFileInfo\\Translation", &p, &len) && len >= 4) {
    const auto* b = static_cast<const uint8_t*>(p);
    language_ = orvo::DecodeFixed16LE(b);
    code_page_ = orvo::DecodeFixed16LE(b + 2);
  }
  return orvo::DecodeFixed32LE(fixed_.data()) == platform::kFixedFileInfoSignature;
}

std::string CModuleVersion::GetStringValue(const std::string& key) const {
  if (data_.empty()) return std::string();
  char table[16];
  // Each value becomes four lowercase hex digits, so language 0x0804 with code page 1200 gives
  // "080404b0".
  snprintf(table, sizeof table, "%04x%04x", language_, code_page_);
  const void* p = nullptr;
  uint32_t len = 0;
  if (!platform::VerQueryValue(data_.data(), std::string("\\StringFileInfo\\") + table + "\\" + key,
                               &p, &len))
    return std::string();
  const char* text = static_cast<const char*>(p);
  return std::string(text, strnlen(text, len));
}

}  // namespace Common
