#pragma once
// A private registry folder for one test: ORVO_REGISTRY_DIR points at it (and so do the programs
// the test spawns) until the object goes.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempRegistry {
 public:
  TempRegistry() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvo-platform-XXXXXX";
    // Without a folder of its own a test would write into the user's real store.
    if (!mkdtemp(tmpl.data())) {
      perror("mkdtemp");
      abort();
    }
    dir_ = tmpl;
    setenv("ORVO_REGISTRY_DIR", dir_.c_str(), 1);
  }
  ~TempRegistry() {
    unsetenv("ORVO_REGISTRY_DIR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};
