#include "service/unzip_all.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <utility>

#include "platform/rename.h"
#include "service/zip_item.h"

namespace livepeer {
namespace {

constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kReadOnlyAttribute = 0x01;
constexpr uLong kMaxExtraField = 65535;

using file_id = std::pair<dev_t, ino_t>;

struct fd_closer {
  int fd;
  explicit fd_closer(int f) : fd(f) {}
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
  fd_closer(const fd_closer&) = delete;
  fd_closer& operator=(const fd_closer&) = delete;
};

struct zip_closer {
  unzFile zip;
  ~zip_closer() {
    if (zip) unzClose(zip);
  }
};

bool fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

void add_id(std::set<file_id>& ids, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
}

// The files this process has mapped (its program and libraries among them).
void add_mapped_files(std::set<file_id>& ids) {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find(" /");
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash + 1);
    if (seen.insert(path).second) add_id(ids, path);
  }
}

// The name's components without "" and "."; the cleaned name has no "..".
std::vector<std::string> components(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      std::string part = name.substr(start, i - start);
      if (!part.empty() && part != ".") out.push_back(std::move(part));
      start = i + 1;
    }
  }
  return out;
}

bool read_item_info(unzFile zip, unz_file_info64& info, std::string& name, std::vector<uint8_t>* extra) {
  char buffer[kMaxItemName + 1];
  uLong extra_size = extra ? kMaxExtraField : 0;
  if (extra) extra->resize(extra_size);
  if (unzGetCurrentFileInfo64(zip, &info, buffer, sizeof buffer, extra ? extra->data() : nullptr,
                              extra_size, nullptr, 0) != UNZ_OK)
    return false;
  if (info.size_filename > kMaxItemName) return false;
  name.assign(buffer, info.size_filename);
  if (extra) extra->resize(info.size_file_extra < extra_size ? info.size_file_extra : extra_size);
  return true;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Unpacks the items one by one and remembers what it changed in the folder, so that a refused
// package leaves the folder as it found it: the files and folders it made are removed, and a file
// an item replaced is only moved aside until the package is through, then put back or deleted.
class unpacker {
 public:
  unpacker(unzFile zip, int folder, std::set<file_id> protected_ids, uint64_t max_bytes)
      : zip_(zip), folder_(folder), protected_(std::move(protected_ids)), left_(max_bytes) {}
  unpacker(const unpacker&) = delete;
  unpacker& operator=(const unpacker&) = delete;

  bool item(std::string* error) {
    unz_file_info64 info;
    std::string stored, name;
    std::vector<uint8_t> extra;
    if (!read_item_info(zip_, info, stored, &extra) || !clean_item_name(stored, name))
      return fail(error, "item header");
    std::vector<std::string> parts = components(name);
    const uint32_t attributes = uint32_t(info.external_fa & 0xFF);
    const bool directory = (attributes & kDirectoryAttribute) || name.back() == '/';
    fd_closer dir(open_folder(parts, directory ? parts.size() : parts.size() - 1, true));
    if (dir.fd < 0) return fail(error, "folder of " + name);
    if (directory) return true;
    return file(dir.fd, parts, name, info, attributes, extra, error);
  }

  // The package is through: what items replaced goes for good.
  void commit() {
    for (const moved& m : moved_) {
      fd_closer dir(open_folder(components(m.folder), SIZE_MAX, false));
      if (dir.fd >= 0) ::unlinkat(dir.fd, m.aside.c_str(), 0);
    }
    moved_.clear();
  }

  // The package is refused: the folder as it was before.
  void undo() {
    for (const std::string& path : files_) {
      std::vector<std::string> parts = components(path);
      fd_closer dir(open_folder(parts, parts.size() - 1, false));
      if (dir.fd >= 0) ::unlinkat(dir.fd, parts.back().c_str(), 0);
    }
    for (auto m = moved_.rbegin(); m != moved_.rend(); ++m) {
      fd_closer dir(open_folder(components(m->folder), SIZE_MAX, false));
      if (dir.fd >= 0) ::renameat(dir.fd, m->aside.c_str(), dir.fd, m->leaf.c_str());
    }
    // Emptied by now, unless something else has put a file into one: then it stays.
    for (auto f = folders_.rbegin(); f != folders_.rend(); ++f) {
      std::vector<std::string> parts = components(*f);
      fd_closer dir(open_folder(parts, parts.size() - 1, false));
      if (dir.fd >= 0) ::unlinkat(dir.fd, parts.back().c_str(), AT_REMOVEDIR);
    }
    files_.clear();
    moved_.clear();
    folders_.clear();
  }

 private:
  // A file an item replaced, under a temporary name in its own folder.
  struct moved {
    std::string folder;  // relative to the target folder
    std::string aside;
    std::string leaf;
  };

  // Opens the folder of the first `count` components of `parts` inside the target folder, never
  // through a symbolic link; with `create`, makes the missing ones and remembers them.
  int open_folder(const std::vector<std::string>& parts, size_t count, bool create) {
    count = std::min(count, parts.size());
    int dir = ::dup(folder_);
    for (size_t i = 0; i < count && dir >= 0; ++i) {
      const char* name = parts[i].c_str();
      if (create) {
        if (::mkdirat(dir, name, 0755) == 0)
          folders_.push_back(joined(parts, i + 1));
        else if (errno != EEXIST)
          name = nullptr;
      }
      const int next = name ? ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      ::close(dir);
      dir = next;
    }
    return dir;
  }

  // Makes room for the item's file `leaf`: a file of an earlier item goes, any other is moved
  // aside. A folder or a kept file is not replaced.
  bool clear_destination(int dir, const std::vector<std::string>& parts, const std::string& path,
                         std::string* error) {
    const std::string& leaf = parts.back();
    struct stat st;
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (protected_.count({st.st_dev, st.st_ino})) return fail(error, "item replaces a kept file: " + path);
    if (S_ISDIR(st.st_mode)) return fail(error, "cannot replace " + path);
    if (files_.count(path)) {
      if (::unlinkat(dir, leaf.c_str(), 0) == 0) return true;
      return fail(error, "cannot replace " + path);
    }
    // A symbolic link is moved like a file, never followed.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string aside = ".unzip-replaced-" + std::to_string(::getpid()) + "-" + std::to_string(next_aside_++);
      const int result = platform::rename_no_replace(dir, leaf.c_str(), dir, aside.c_str());
      if (result == 0) {
        moved_.push_back({joined(parts, parts.size() - 1), aside, leaf});
        return true;
      }
      if (result != EEXIST) break;
    }
    return fail(error, "cannot replace " + path);
  }

  bool file(int dir, const std::vector<std::string>& parts, const std::string& name, const unz_file_info64& info,
            uint32_t attributes, const std::vector<uint8_t>& extra, std::string* error) {
    const std::string path = joined(parts, parts.size());
    const std::string& leaf = parts.back();
    if (!clear_destination(dir, parts, path, error)) return false;
    const mode_t mode = (attributes & kReadOnlyAttribute) ? 0444 : 0644;
    fd_closer out(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return fail(error, "cannot create " + name);
    files_.insert(path);
    // Encrypted items would inflate garbage: there is no password to give.
    if ((info.flag & 1) || unzOpenCurrentFile(zip_) != UNZ_OK) return fail(error, "cannot open item " + name);
    bool ok = true;
    uint8_t chunk[kUnzipChunk];
    for (;;) {
      const int n = unzReadCurrentFile(zip_, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0 || uint64_t(n) > left_) {
        ok = false;
        break;
      }
      left_ -= uint64_t(n);
      for (int done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, chunk + done, size_t(n - done));
        if (w <= 0) {
          ok = false;
          break;
        }
        done += int(w);
      }
      if (!ok) break;
    }
    // Also the CRC check: reading to the end is not enough.
    if (unzCloseCurrentFile(zip_) != UNZ_OK) ok = false;
    if (!ok) return fail(error, "cannot unpack " + name);
    const file_times t = item_file_times(
        dos_local_seconds(int(info.tmu_date.tm_year), int(info.tmu_date.tm_mon), int(info.tmu_date.tm_mday),
                          int(info.tmu_date.tm_hour), int(info.tmu_date.tm_min), int(info.tmu_date.tm_sec)),
        extra.data(), extra.size());
    const timespec times[2] = {{time_t(t.access), 0}, {time_t(t.write), 0}};
    if (::fchmod(out.fd, mode) != 0 || ::futimens(out.fd, times) != 0)
      return fail(error, "cannot set the attributes of " + name);
    return true;
  }

  unzFile zip_;
  int folder_;  // not owned
  std::set<file_id> protected_;
  uint64_t left_;
  std::set<std::string> files_;  // made by this run, relative to the folder
  std::vector<std::string> folders_;  // made by this run, in the order they were made
  std::vector<moved> moved_;
  unsigned next_aside_ = 0;
};

}  // namespace

bool unzip_all(const std::string& zip_path, const std::string& folder,
               const std::vector<std::string>& keep, std::string* error, uint64_t max_bytes) {
  fd_closer dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return fail(error, "cannot open the folder");
  zip_closer zip{unzOpen64(zip_path.c_str())};
  if (!zip.zip) return fail(error, "not a zip file");

  // Every name is checked before the first item is written.
  int r = unzGoToFirstFile(zip.zip);
  for (; r == UNZ_OK; r = unzGoToNextFile(zip.zip)) {
    unz_file_info64 info;
    std::string stored, cleaned;
    if (!read_item_info(zip.zip, info, stored, nullptr)) return fail(error, "item header");
    if (!clean_item_name(stored, cleaned)) return fail(error, "refused item name");
  }
  if (r != UNZ_END_OF_LIST_OF_FILE) return fail(error, "damaged central directory");

  std::set<file_id> protected_ids;
  add_id(protected_ids, zip_path);
  for (const std::string& path : keep) add_id(protected_ids, path);
  add_mapped_files(protected_ids);
  unpacker unpack(zip.zip, dir.fd, std::move(protected_ids), max_bytes);
  bool ok = true;
  for (r = unzGoToFirstFile(zip.zip); ok && r == UNZ_OK; r = unzGoToNextFile(zip.zip)) ok = unpack.item(error);
  if (ok && r != UNZ_END_OF_LIST_OF_FILE) ok = fail(error, "damaged central directory");
  if (!ok) {
    unpack.undo();
    return false;
  }
  unpack.commit();

  unzClose(zip.zip);
  zip.zip = nullptr;
  ::unlink(zip_path.c_str());
  return true;
}

}  // namespace livepeer
