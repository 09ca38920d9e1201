#pragma once
// Named periodic timers on the 32-bit millisecond tick: name -> {last run, interval}. A name seen
// for the first time starts as {now, 1000}, so it first falls due one interval later.
#include <cstdint>
#include <map>
#include <string>

namespace livepeer {

class timer_table {
 public:
  static constexpr uint32_t kDefaultInterval = 1000;

  struct entry {
    uint32_t last;
    uint32_t interval;
  };

  // The entry of `name`, created as {now, 1000} when absent.
  entry& get(const std::string& name, uint32_t now);
  // True when now - last >= interval (wrap-around arithmetic); the check that says so sets
  // last = now.
  bool due(const std::string& name, uint32_t now);
  void set_interval(const std::string& name, uint32_t interval, uint32_t now);
  // Creates or replaces an entry.
  void set(const std::string& name, uint32_t last, uint32_t interval);
  // Null when absent; creates nothing.
  const entry* find(const std::string& name) const;

 private:
  std::map<std::string, entry> entries_;
};

}  // namespace livepeer
