// The engine fetching one video, as the benchmark's C++ driver: libcore.so from the program folder,
// started on a fresh temporary folder; add_download, then 32768-byte reads to the end (a 5 ms pause
// only after a read that gave nothing), timed from add_download to the last byte. Then it waits for
// the finished cache file and compares it with the source file with cmp.
//
//   engine_fetch <video address> <source file>
//
// The index server comes from ORVO_CORE_INDEX_SERVER. Prints "ms <n>", "bytes <n>", "cmp same" or
// "cmp differs".
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core_base.h"
#include "datavault/data_vault.h"
#include "platform/library.h"

extern char** environ;

namespace {

bool same_file(const std::string& a, const std::string& b) {
  const char* argv[] = {"cmp", "-s", a.c_str(), b.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "cmp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_fetch <video address> <source file>\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string source = argv[2];
  std::string folder = (std::filesystem::temp_directory_path() / "orvo-fetch-XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;

  std::string error;
  void* library = platform::load_library("core.dll", &error);
  if (!library) {
    std::fprintf(stderr, "engine_fetch: %s\n", error.c_str());
    return 1;
  }
  auto create = reinterpret_cast<core_create_fn>(platform::get_proc(library, "create"));
  auto destory = reinterpret_cast<core_destory_fn>(platform::get_proc(library, "destory"));
  core_base* engine = nullptr;
  create(&engine, &DataVault::Instance(), nullptr);
  if (!engine || !engine->start((folder + "/").c_str())) return 1;

  const std::string name = "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b.flv";
  auto start = std::chrono::steady_clock::now();
  engine->add_download(url.c_str(), name.c_str());
  const uint64_t length = uint64_t(engine->get_length(url.c_str()));
  std::vector<char> buffer(32768);
  uint64_t at = 0;
  while (at < length) {
    int n = engine->read(url.c_str(), uint32_t(at), uint32_t(at >> 32), buffer.data(),
                         int(buffer.size()), 0);
    if (n > 0) {
      at += uint64_t(n);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  auto took = std::chrono::steady_clock::now() - start;

  const std::string cached = folder + "/" + name;
  for (int i = 0; i < 6000 && !std::filesystem::exists(cached); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool same = same_file(cached, source);
  std::printf("ms %lld\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::printf("bytes %llu\n", static_cast<unsigned long long>(at));
  std::printf("cmp %s\n", same ? "same" : "differs");
  destory(&engine);
  platform::free_library(library);
  std::filesystem::remove_all(folder);
  return same ? 0 : 1;
}
