// Self-update packages: any bytes, unpacked into a target folder inside a sentinel folder. Nothing
// may appear in the sentinel folder but the target (nor anywhere else), and a refused package
// leaves the target empty.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "service/unzip_all.h"

namespace {

struct folders {
  std::string work, sentinel, target, zip;
  folders() {
    char pattern[] = "/tmp/orvo-unzip-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) abort();
    work = pattern;
    sentinel = work + "/sentinel";
    target = sentinel + "/target";
    zip = work + "/package.zip";
    std::filesystem::create_directories(target);
  }
  ~folders() {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
};

folders& the_folders() {
  static folders f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  folders& f = the_folders();
  FILE* out = fopen(f.zip.c_str(), "wb");
  if (!out) abort();
  if (size && fwrite(data, 1, size, out) != size) abort();
  fclose(out);
  const bool unpacked = livepeer::unzip_all(f.zip, f.target, {}, nullptr, 1 << 20);
  if (!unpacked && !std::filesystem::is_empty(f.target)) abort();
  for (const auto& entry : std::filesystem::directory_iterator(f.sentinel))
    if (entry.path().filename() != "target") abort();
  for (const auto& entry : std::filesystem::directory_iterator(f.work)) {
    const std::string name = entry.path().filename();
    if (name != "sentinel" && name != "package.zip") abort();
  }
  std::error_code ec;
  std::filesystem::remove_all(f.target, ec);
  std::filesystem::create_directories(f.target);
  return 0;
}
