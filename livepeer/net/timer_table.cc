/*
 * Keeps named interval timers in an ordered map: get creates missing entries, due tests and
 * restarts them, and set and find replace or read entries.
 */
#include "net/timer_table.h"

namespace livepeer {

timer_table::entry& timer_table::get(const std::string& name, uint32_t now) {
  return entries_.try_emplace(name, entry{now, kDefaultInterval}).first->second;
}

bool timer_table::due(const std::string& name, uint32_t now) {
  entry& e = get(name, now);
  // Unsigned subtraction survives the tick wrapping: last 4294967040 and now 256 give 512 elapsed.
  if (uint32_t(now - e.last) < e.interval) return false;
  e.last = now;
  return true;
}

void timer_table::set_interval(const std::string& name, uint32_t interval, uint32_t now) {
  get(name, now).interval = interval;
}

void timer_table::set(const std::string& name, uint32_t last, uint32_t interval) {
  entries_[name] = entry{last, interval};
}

const timer_table::entry* timer_table::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace livepeer
