// The updater's three heavy steps, one per run, for bench/updater_fetch.py:
//   updater_bench fetch <url> <file>     CHTTPWrapper into the file (nothing unpacked)
//   updater_bench md5 <file>             FileMd5 (the whole file in memory, by design)
//   updater_bench unzip <zip> <folder>   the checked unpack into the folder
// Each prints "ms <wall time>" and what it produced.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "checked_decompress.h"
#include "http_wrapper.h"
#include "update_xml.h"

namespace {

struct Counter : OrvoAutoUpdateCore::CHTTPWrapperEvent {
  uint64_t bytes = 0;
  void OnProgress(int n) override { bytes += uint64_t(n); }
  bool OnFinish(const std::string&) override { return true; }
};

long long Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  auto start = std::chrono::steady_clock::now();
  if (what == "fetch" && argc == 4) {
    Counter counter;
    OrvoAutoUpdateCore::CHTTPWrapper wrapper(&counter);
    bool ok = wrapper.Download(argv[2], argv[3]);
    std::printf("ms %lld\nbytes %llu\nok %d\n", Since(start), (unsigned long long)counter.bytes,
                ok);
    return ok ? 0 : 1;
  }
  if (what == "md5" && argc == 3) {
    std::string digest;
    bool ok = OrvoAutoUpdateCore::FileMd5(argv[2], digest);
    std::printf("ms %lld\nmd5 %s\n", Since(start), digest.c_str());
    return ok ? 0 : 1;
  }
  if (what == "unzip" && argc == 4) {
    OrvoAutoUpdateCore::ArchiveFile file;
    file.open(argv[2], std::ios::in | std::ios::binary);
    std::istream in(&file);
    OrvoAutoUpdateCore::CheckedDecompress unzip(in, Poco::Path(std::string(argv[3]) + "/"));
    unzip.decompressAllFiles();
    std::printf("ms %lld\nfiles %zu\n", Since(start), unzip.mapping().size());
    return 0;
  }
  std::fprintf(stderr, "usage: updater_bench fetch URL FILE | md5 FILE | unzip ZIP FOLDER\n");
  return 2;
}
