/*
 * Keeps the counters in one name-to-value map, and counter_names gives the module a single
 * spelling for each key. get and contains never insert. add creates a missing name at 0 before it
 * adds, so add("up_size", 5) on an empty table stores 5 and size() becomes 1.
 */
#pragma once
// Named signed 64-bit counters. Reading a name never written gives 0 and creates nothing.
#include <cstdint>
#include <map>
#include <string>

namespace livepeer {

// The download module's counters.
namespace counter_names {
inline constexpr char kMetaState[] = "meta_state";
inline constexpr char kAllDownFiles[] = "all_down_files";
inline constexpr char kHttpDownFiles[] = "http_down_files";
inline constexpr char kHttpDownSize[] = "http_down_size";
inline constexpr char kPeerDownSize[] = "peer_down_size";
inline constexpr char kUpSize[] = "up_size";
inline constexpr char kMaxHttpBw[] = "max_http_bw";
inline constexpr char kMaxP2pBw[] = "max_p2p_bw";
inline constexpr char kPeersGet[] = "peers_get";
}  // namespace counter_names

class counter_table {
 public:
  int64_t get(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? 0 : it->second;
  }
  // Tells a counter that was set to 0 apart from one never written, which get cannot do.
  bool contains(const std::string& name) const { return values_.count(name) != 0; }
  void set(const std::string& name, int64_t value) { values_[name] = value; }
  // Returns the value after the addition.
  int64_t add(const std::string& name, int64_t delta) { return values_[name] += delta; }
  size_t size() const { return values_.size(); }

 private:
  std::map<std::string, int64_t> values_;
};

}  // namespace livepeer
