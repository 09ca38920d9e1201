#pragma once
// Loading libraries and finding programs by their Windows names, in the program folder.
#include <string>

namespace platform {

// The folder that holds libplatform.so and so every program and library of the system.
const std::string& program_folder();

// "X.dll" -> "libX.so", "X.exe" -> "X"; other names are kept.
std::string library_file_name(const std::string& name);
std::string program_file_name(const std::string& name);

// A bare or Windows name is looked up in the program folder; a path containing '/' is used as is.
// RTLD_NOW | RTLD_LOCAL. Null on failure; `error` (optional) gets dlerror's text.
void* load_library(const std::string& name, std::string* error = nullptr);
void* get_proc(void* library, const char* symbol);
void free_library(void* library);

// dladdr + realpath: the file of the loaded module that holds `address`.
bool module_path_of(const void* address, std::string& out);

}  // namespace platform
