// The updater's comparison of the installed version with the published one (any bytes, cut at
// the first newline into installed and published): 0, 1 or 2, never both ways newer, and a
// version is never newer than itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "version_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find('\n');
  const std::string installed = text.substr(0, cut);
  const std::string published = cut == std::string::npos ? "" : text.substr(cut + 1);
  const int forth = OrvoAutoUpdate::CompareVersion(installed, published);
  const int back = OrvoAutoUpdate::CompareVersion(published, installed);
  if (forth < 0 || forth > 2 || back < 0 || back > 2) abort();
  if (forth != 0 && back != 0) abort();
  if (OrvoAutoUpdate::CompareVersion(published, published) != 0) abort();
  return 0;
}
