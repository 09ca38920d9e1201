// A package from the update server: the bytes as a zip archive unpacked by the checked unpacker
// into a scratch folder of the current folder (testing/run_fuzzer.sh runs in a folder of its
// own). Nothing may appear beside the scratch folder's output, and every file it reports must
// have a name that stays inside it.
#include <Poco/Exception.h>
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "checked_decompress.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::set<std::string> Listing(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  static const std::string base = "update_unzip." + std::to_string(getpid());
  static const std::string out = base + "/out/";
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::filesystem::create_directories(out, ec);
  const std::string archive = base + "/in.zip";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  const std::set<std::string> here = Listing(".");
  try {
    OrvoAutoUpdateCore::ArchiveFile file;
    file.open(archive, std::ios::in | std::ios::binary);
    std::istream in(&file);
    OrvoAutoUpdateCore::CheckedDecompress unzip(in, Poco::Path(out));
    unzip.decompressAllFiles();
    for (const std::string& name : unzip.mapping())
      Check(OrvoAutoUpdateCore::IsContainedName(name));
  } catch (const Poco::Exception&) {
  } catch (const std::exception&) {
  }
  Check(Listing(".") == here);
  Check(Listing(base) == (std::set<std::string>{".", "..", "in.zip", "out"}));
  std::filesystem::remove_all(base, ec);
  return 0;
}
