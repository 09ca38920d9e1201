/*
 * Keeps the held status keys in a mutex-guarded set; claiming a key already held fails until it is
 * released.
 */
#include "base/status_key_claims.h"

bool status_key_claims::claim(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.insert(key).second;
}

void status_key_claims::release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  keys_.erase(key);
}
