#pragma once
// The status keys held by the engine's running downloads. A key names one status record and one
// downloader record; two downloads writing the same pair would corrupt each other's figures and
// segment plan, and the first one removed would free what the other still uses.
#include <mutex>
#include <set>
#include <string>

class status_key_claims {
 public:
  // False when another download holds the key.
  bool claim(const std::string& key);
  void release(const std::string& key);

 private:
  std::mutex mutex_;
  std::set<std::string> keys_;
};
