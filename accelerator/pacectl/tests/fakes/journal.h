#pragma once
// What the fake libraries were asked to do, shared by the test and the fakes (one copy: a shared
// library of its own).
#include <string>
#include <vector>

namespace pacectl_journal {

__attribute__((visibility("default"))) void add(const std::string& entry);
__attribute__((visibility("default"))) std::vector<std::string> entries();
__attribute__((visibility("default"))) void clear();
__attribute__((visibility("default"))) void set_ptr(const std::string& name, const void* p);
__attribute__((visibility("default"))) const void* ptr(const std::string& name);

}  // namespace pacectl_journal
