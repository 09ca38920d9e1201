/*
 * Backs one settings section with a std::map, so keys come out in the map's byte order, and
 * next_key finds each successor by looking the given key up again.
 */
#include "net/config_session.h"

#include <utility>

#include "net/net_helpers.h"

namespace livepeer {

C_config_session::C_config_session(std::string name) : name_(std::move(name)) {}

C_config_session::C_config_session(const I_config_session& other) : name_(other.name()) {
  // Copies by walking other's keys through first_key and next_key, which costs one lookup in other
  // for each key.
  for (const std::string* key = other.first_key(); key; key = other.next_key(*key))
    table_[*key] = other.get_string(*key, "");
}

int32_t C_config_session::get_int(const std::string& key, int32_t def) const {
  auto it = table_.find(key);
  // The stored text is parsed again on every read; nothing is cached.
  return it == table_.end() ? def : parse_i32_saturating(it->second);
}

std::string C_config_session::get_string(const std::string& key, const std::string& def) const {
  auto it = table_.find(key);
  return it == table_.end() ? def : it->second;
}

const std::string* C_config_session::first_key() const {
  return table_.empty() ? nullptr : &table_.begin()->first;
}

const std::string* C_config_session::next_key(const std::string& key) const {
  auto it = table_.find(key);
  // A key that is not present ends the walk, just as the last key does.
  if (it == table_.end() || ++it == table_.end()) return nullptr;
  return &it->first;
}

void C_config_session::set(const std::string& key, const std::string& value) {
  table_[key] = value;
}

}  // namespace livepeer
