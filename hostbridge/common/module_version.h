#pragma once
// A program file's version resource, read from the file without loading it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/version_resource.h"

namespace Common {

class CModuleVersion {
 public:
  CModuleVersion() = default;
  virtual ~CModuleVersion() = default;
  CModuleVersion(const CModuleVersion&) = delete;
  CModuleVersion& operator=(const CModuleVersion&) = delete;

  // Reads the resource of the file (path kept to 259 characters) and takes the first translation
  // when there is one. True when the fixed information carries its signature; the strings can
  // be read even when it does not.
  bool LoadVersionInfo(const std::string& path);
  // "\StringFileInfo\<language><code page>\<key>" of the read resource; empty when missing.
  std::string GetStringValue(const std::string& key = "ProductVersion") const;

  const std::array<uint8_t, platform::kFixedFileInfoSize>& fixed_info() const { return fixed_; }
  uint16_t language() const { return language_; }
  uint16_t code_page() const { return code_page_; }

 private:
  std::array<uint8_t, platform::kFixedFileInfoSize> fixed_{};
  std::vector<uint8_t> data_;
  std::string path_;
  uint16_t language_ = 0;
  uint16_t code_page_ = 1252;
};

}  // namespace Common
