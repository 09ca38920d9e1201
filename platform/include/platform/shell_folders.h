#pragma once
// Shell folders, as SHGetFolderPath gave them. Application data is $ORVO_APPDATA, else
// $XDG_DATA_HOME, else ~/.local/share; common application data is $ORVO_COMMON_APPDATA, else the
// same as application data. The environment is read at every call, so a test can point a process
// at its own folders.
#include <string>

namespace platform {

// Neither ends in '/'.
std::string app_data_folder();
std::string common_app_data_folder();

// A Windows path tail such as "\Orvo\Client\" becomes "Orvo/Client/": leading separators are
// dropped, every '\' becomes '/', a trailing separator stays.
std::string path_tail(const std::string& windows_tail);

// folder + "/" + path_tail(windows_tail).
std::string join_path(const std::string& folder, const std::string& windows_tail);

// Creates the folder and every missing folder above it (mode 0755 less the umask). True when the
// folder exists afterwards; an existing one is fine.
bool create_folders(const std::string& path);

}  // namespace platform
