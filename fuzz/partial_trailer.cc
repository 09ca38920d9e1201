// The engine's reading of a partial cache file found in its folder: the trailer head, the segment
// table and the checks of recorded segments, over arbitrary file bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datavault/data_vault.h"
#include "cache/partial_file.h"
#include "platform/clock.h"
#include "base/stru_download_info.h"

namespace {

// The 5 ms pause after each checked segment costs nothing here.
class quick_clock : public platform::Clock {
 public:
  uint32_t tick_ms() override { return platform::system_clock().tick_ms(); }
  int64_t unix_seconds() override { return platform::system_clock().unix_seconds(); }
  void sleep_ms(uint32_t) override {}
};

std::string folder() {
  static std::string path = [] {
    std::string p = "/tmp/orvo-fuzz-trailer-" + std::to_string(::getpid());
    ::mkdir(p.c_str(), 0700);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quick_clock clock;
  platform::set_clock(&clock);
  static DataVault vault(1);
  static _STRU_DOWNLOAD_INFO* info = [] {
    auto* i = new _STRU_DOWNLOAD_INFO;
    vault.getHttpDownloaderList()->setDownLoader("f.flv", i);
    return i;
  }();
  // The record's plan follows the file: small files give small segments to check.
  info->segment_size = 2097152;
  info->segment_count = 64;
  const std::string path = folder() + "/f.flv.core.tmp";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  std::atomic<bool> stopped{false};
  partial_file file(&stopped, &vault);
  file.set_name(path);
  if (file.open()) {
    if (size < partial_file::kTrailerSize || file.length() != size - partial_file::kTrailerSize)
      abort();
    uint8_t buffer[64];
    int32_t got = 0;
    if (!file.read(0, buffer, sizeof buffer, got) || got < 0 || uint64_t(got) > file.length())
      abort();
    for (uint64_t at = 0; at < file.length(); at += 2097152) file.has_segment(at);
  }
  ::unlink(path.c_str());
  return 0;
}
