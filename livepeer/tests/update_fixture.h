#pragma once
// Self-update fixtures: a library folder in a temporary folder, packages made by
// testing/zip_maker.py, publisher keys and signatures made by openssl at test time.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fixture_process.h"
#include "platform/version_record.h"

namespace livepeer::testing {

using orvo_testing::run_capture;
using orvo_testing::run_python_script;
using orvo_testing::temp_folder;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return bool(out);
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Everything below `folder`, links not followed: relative path -> "<folder>", "-> <link target>",
// the bytes of a file up to 256 bytes, or "<N bytes>" for a longer one.
inline std::map<std::string, std::string> folder_tree(const std::string& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = fs::relative(it->path(), folder).string();
    if (it->is_symlink())
      tree[name] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[name] = "<folder>";
    else if (it->file_size() > 256)
      tree[name] = "<" + std::to_string(it->file_size()) + " bytes>";
    else
      tree[name] = read_file(it->path().string());
  }
  return tree;
}

// A bare version record with this ProductVersion (and FileVersion).
inline std::string version_file(const std::string& version) {
  return platform::make_version_record({{"ProductVersion", version}, {"FileVersion", version}});
}

// A folder holding "liblivepeer.so", a bare version record of the given version.
struct library_folder {
  temp_folder dir;
  std::string lib = dir.path() + "/liblivepeer.so";
  std::string old_bytes;

  explicit library_folder(const std::string& version = "21") : old_bytes(version_file(version)) {
    write_file(lib, old_bytes);
  }
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
};

// Writes the package that `description` (zip_maker.py's JSON) describes to `out`; false when
// none came.
inline bool make_zip(const std::string& out, const std::string& description) {
  ::unlink(out.c_str());
  run_python_script("zip_maker.py", {"--out", out, "--description", description});
  return exists(out);
}

inline std::string zip_bytes(const temp_folder& work, const std::string& description) {
  const std::string out = work.path() + "/made.zip";
  return make_zip(out, description) ? read_file(out) : std::string();
}

// An Ed25519 key pair in PEM files, and raw 64-byte signatures made with it.
struct signing_key {
  temp_folder dir;
  std::string private_pem = dir.path() + "/key.pem";
  std::string public_pem = dir.path() + "/pub.pem";

  explicit signing_key(const std::string& algorithm = "ed25519") {
    if (algorithm == "ed25519")
      run_capture({"openssl", "genpkey", "-algorithm", "ed25519", "-out", private_pem});
    else
      run_capture({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-out", private_pem});
    run_capture({"openssl", "pkey", "-in", private_pem, "-pubout", "-out", public_pem});
  }
  // Signs the file `path` into `path` + ".sig"; the signature's bytes.
  std::string sign(const std::string& path) const {
    run_capture({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private_pem, "-in", path, "-out",
                 path + ".sig"});
    return read_file(path + ".sig");
  }
  std::string sign_bytes(const std::string& data) const {
    const std::string path = dir.path() + "/data";
    write_file(path, data);
    return sign(path);
  }
};

}  // namespace livepeer::testing
