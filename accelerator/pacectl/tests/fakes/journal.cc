/*
 * Keeps a process-wide, mutex-guarded list of call names and a map of named pointers that the
 * fakes write and the tests read. entries returns a copy, ptr gives null for an unknown name, and
 * clear empties both.
 */
#include "journal.h"

#include <map>
#include <mutex>

namespace pacectl_journal {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_entries;
std::map<std::string, const void*> g_ptrs;
}  // namespace

void add(const std::string& entry) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.push_back(entry);
}
std::vector<std::string> entries() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_entries;
}
void clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_entries.clear();
  g_ptrs.clear();
}
void set_ptr(const std::string& name, const void* p) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_ptrs[name] = p;
}
const void* ptr(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_ptrs.find(name);
  return it == g_ptrs.end() ? nullptr : it->second;
}

}  // namespace pacectl_journal
