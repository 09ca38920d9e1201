/*
 * Maps Windows-style library and program names onto shared objects and executables, and loads them
 * with dlopen. A bare name such as "foo.dll" becomes libfoo.so in the folder that holds this
 * code's own module. When that exact file is missing, a file whose name differs only in case is
 * used instead. program_folder is worked out once and then cached.
 */
#include "platform/library.h"

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>

namespace platform {
namespace {

// Only s is folded to lower case, so tail must already be lower case.
bool ends_with_ci(const std::string& s, const char* tail) {
  std::string t(tail);
  if (s.size() < t.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (std::tolower((unsigned char)s[s.size() - t.size() + i]) != t[i]) return false;
  return true;
}

std::string base_name(const std::string& name) {
  // Both separators count, so "a\b/c.dll" gives "c.dll".
  size_t slash = name.find_last_of("\\/");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Windows finds "\streamgate.dll" as StreamGate.dll: when the exact name is absent, a file of the
// folder whose name matches without case stands in (the smallest such name, so the choice does
// not depend on the directory's order).
std::string find_without_case(const std::string& folder, const std::string& file) {
  std::string found;
  DIR* d = opendir(folder.c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, file.c_str()) == 0 && (found.empty() || found > e->d_name))
      found = e->d_name;
  }
  closedir(d);
  // Avoids a doubled slash at the root: folder "/" and file "x" give "/x".
  return found.empty() ? found : (folder == "/" ? "" : folder) + "/" + found;
}

}  // namespace

bool module_path_of(const void* address, std::string& out) {
  Dl_info info;
  // Finds the loaded object that contains address, and fails when there is none.
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
  char resolved[PATH_MAX];
  // realpath resolves symlinks and relative names, so the folder taken from this path is absolute.
  if (realpath(info.dli_fname, resolved) == nullptr) return false;
  out = resolved;
  return true;
}

const std::string& program_folder() {
  static const std::string folder = [] {
    std::string self;
    // Falls back to "." when the module cannot be found or its path has no slash.
    if (!module_path_of(reinterpret_cast<const void*>(&program_folder), self)) return std::string(".");
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  }();
  return folder;
}

std::string library_file_name(const std::string& name) {
  std::string base = base_name(name);
  // For example, "Plugins\Net.DLL" gives "libNet.so"; any other name keeps only its base.
  if (ends_with_ci(base, ".dll")) return "lib" + base.substr(0, base.size() - 4) + ".so";
  return base;
}

std::string program_file_name(const std::string& name) {
  std::string base = base_name(name);
  if (ends_with_ci(base, ".exe")) return base.substr(0, base.size() - 4);
  return base;
}

void* load_library(const std::string& name, std::string* error) {
  // A name that contains '/' is used as given. Otherwise even a backslash path loses its folders
  // and is looked up next to the program.
  std::string path = name.find('/') != std::string::npos
                         ? name
                         : program_folder() + "/" + library_file_name(name);
  size_t slash = path.rfind('/');
  // Only the last component is matched without case, so a folder that differs in case is not
  // found.
  if (slash != std::string::npos && access(path.c_str(), F_OK) != 0) {
    std::string other =
        find_without_case(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
    if (!other.empty()) path = other;
  }
  // Clears any older error, so the dlerror after a failed dlopen reports this one.
  dlerror();
  // RTLD_NOW makes unresolved symbols fail at load time, and RTLD_LOCAL keeps the library's
  // symbols away from later loads.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h && error) {
    const char* e = dlerror();
    *error = e ? e : "dlopen failed";
  }
  return h;
}

void* get_proc(void* library, const char* symbol) { return library ? dlsym(library, symbol) : nullptr; }

void free_library(void* library) {
  if (library) dlclose(library);
}

}  // namespace platform
