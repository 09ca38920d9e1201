/*
 * Keeps a cache folder under a size limit and a free-space margin by deleting cache files from an
 * in-memory listing of it. Scan fills entries_ with every directory entry, "." and ".." included,
 * recording a size, a creation stamp and whether the entry may be deleted. CheckAndTrim compares
 * the listed total and the free space reported by free_space_ against kLimit and kMargin, and
 * trims in two passes: files under kSmallFile largest first, then any cache file oldest first.
 * Each pass stops once within_limits holds. Totals come only from the last Scan, so Scan has to
 * run first.
 */
#include "disk_warden.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool ends_with(const std::string& s, size_t from, const char* tail) {
  return s.compare(from, std::string::npos, tail) == 0;
}

// Prefers the birth time from statx without following links; when the call fails or the file
// system reports no birth time, it falls back to the modification time from the stat already
// taken.
int64_t creation_time_ns(int dir_fd, const char* name, const struct stat& st) {
  struct statx sx;
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return int64_t(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

CDiskWarden::CDiskWarden(free_space_fn free_space) : free_space_(std::move(free_space)) {
  if (!free_space_) free_space_ = statvfs_free_space;
}

void CDiskWarden::SetFolder(const char* folder) { folder_ = folder ? folder : ""; }

bool CDiskWarden::is_cache_file_name(const std::string& name) {
  // 36 is the shortest possible match, 32 hex digits plus ".flv", and it also keeps index 32 in
  // range below.
  if (name.size() < 36) return false;
  for (size_t i = 0; i < 32; ++i)
    if (!is_lower_hex(name[i])) return false;
  size_t p = 32;
  // An optional "(digits)" must hold at least one digit and be closed: for "...(12).flv" p moves
  // from 32 to 36, while "()" or "(x)" fail.
  if (name[p] == '(') {
    size_t digits = ++p;
    while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
    if (p == digits || p >= name.size() || name[p] != ')') return false;
    ++p;
  }
  return ends_with(name, p, ".flv") || ends_with(name, p, ".flv.core.tmp");
}

void CDiskWarden::Scan() {
  entries_.clear();
  DIR* dir = opendir(folder_.c_str());
  if (!dir) return;
  int fd = dirfd(dir);
  while (dirent* d = readdir(dir)) {
    entry e;
    e.name = d->d_name;
    struct stat st;
    if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // AT_SYMLINK_NOFOLLOW makes a symbolic link count with its own size and never as a regular
      // file, so it is never deleted.
      e.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
      e.created_ns = creation_time_ns(fd, d->d_name, st);
      e.cache_file = S_ISREG(st.st_mode) && is_cache_file_name(e.name);
    }
    // An entry whose fstatat failed is still listed, with size 0, stamp 0 and cache_file false, so
    // it neither counts nor gets deleted.
    entries_.push_back(std::move(e));
  }
  closedir(dir);
}

uint64_t CDiskWarden::statvfs_free_space(const std::string& folder) {
  std::string path = folder.empty() ? "." : folder;
  for (;;) {
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) == 0) return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    // Any error other than a missing path component reports 0 free, which over_limits treats as
    // below the margin.
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    // The nearest existing ancestor holds the file system the folder would be on.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) path = ".";
    else if (slash == 0) path = "/";
    else path.resize(slash);
    // A relative path with no slash ends at ".", an absolute one at "/"; either is tried once and
    // ends the climb.
    if (path == "." || path == "/") {
      if (statvfs(path.c_str(), &vfs) == 0) return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
      return 0;
    }
  }
}

uint64_t CDiskWarden::total() const {
  uint64_t sum = 0;
  for (const entry& e : entries_) sum += e.size;
  return sum;
}

bool CDiskWarden::over_limits(uint64_t total, uint64_t free) const {
  // Over when the room under kLimit is below kMargin, so the listed total may reach 1548 MiB: 2048
  // - 1548 leaves exactly 500 MiB, which is not over.
  if (total > kLimit || free < kMargin) return true;
  return int64_t(kLimit) - int64_t(total) < int64_t(kMargin);
}

bool CDiskWarden::within_limits(uint64_t total, uint64_t free) const {
  // Stricter than !over_limits: both the room under kLimit and the free space must exceed kMargin,
  // so a total of exactly 1548 MiB keeps a trim going.
  if (total >= kLimit) return false;
  return int64_t(kLimit) - int64_t(total) > int64_t(kMargin) && free > kMargin;
}

// Each round takes the first candidate in the current order; "." and ".." are excluded by name,
// and a max_size of UINT64_MAX admits every cache file.
bool CDiskWarden::trim_pass(uint64_t max_size) {
  for (;;) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [max_size](const entry& e) {
      return e.cache_file && e.size < max_size && e.name != "." && e.name != "..";
    });
    if (it == entries_.end()) return false;
    std::string path = folder_ + "/" + it->name;
    // unlink only: it never takes a folder.
    ::unlink(path.c_str());
    // The entry leaves the list whether or not unlink worked, so total() drops anyway while the
    // free space is queried again.
    entries_.erase(it);
    if (within_limits(total(), free_space_(folder_))) return true;
  }
}

bool CDiskWarden::CheckAndTrim() {
  if (!over_limits(total(), free_space_(folder_))) return true;
  // stable_sort keeps directory order among equal sizes; this pass takes files under kSmallFile
  // largest first, so 8 MiB files go before 3 MiB ones.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const entry& a, const entry& b) { return a.size > b.size; });
  if (trim_pass(kSmallFile)) return true;
  // The second pass works on whatever the first left, oldest stamp first, of any size.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const entry& a, const entry& b) { return a.created_ns < b.created_ns; });
  // False means no cache file is left and the limits still do not hold.
  return trim_pass(UINT64_MAX);
}
