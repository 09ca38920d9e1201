/*
 * Maps cache file names to paths under one folder and does their file I/O, and every public method
 * except `path_of` takes the object's lock. `write` puts data at the given offset of
 * "<path>.core.tmp". `read` prefers that partial file and falls back to the finished one.
 * `complete` renames the partial file to its final name and, when the id is empty, fills it with
 * the MD5 of the content; `remove` deletes only the partial file. `start` must come first: until
 * then `directory_` is empty and `path_of` refuses every name.
 */
#include "file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/log.h"
#include "shared/md5.h"

namespace {

const char kPartialSuffix[] = ".core.tmp";

// Accepts a single path component only: empty, ".", ".." and any name holding '/' are rejected,
// which also refuses absolute names.
bool name_stays_inside(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Loops because `pwrite` may write fewer bytes than asked. It retries on EINTR and returns false
// on any other error or on a zero-byte write, which would otherwise loop forever.
bool pwrite_all(int fd, const uint8_t* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

}  // namespace

void file_manager::start(const std::string& folder) {
  guard g(this);
  // Only the first non-empty folder is taken: `stopped_` is never set back to true here, so later
  // calls change nothing.
  if (!stopped_ || folder.empty()) return;
  stopped_ = false;
  // Keeps everything up to the last '/' and appends one. So "/data/cache/" stays "/data/cache/",
  // "/data/cache/x" becomes "/data/cache/", and "cache" becomes "cache/".
  size_t slash = folder.rfind('/');
  directory_ = (slash == std::string::npos ? folder : folder.substr(0, slash)) + "/";
}

void file_manager::stop_scan() {}

bool file_manager::next_announce(uint32_t, rid&) { return false; }

void file_manager::drop_cached_units(const std::string&) {}

bool file_manager::pick_resource(rid&) { return false; }

bool file_manager::has_data(const rid&, uint32_t, uint32_t) { return false; }

std::string file_manager::path_of(const std::string& name) {
  if (directory_.empty()) return "";
  if (!name_stays_inside(name)) {
    // Logs only the first refused name of this object.
    if (!refused_logged_) {
      refused_logged_ = true;
      platform::debug_printf("file_manager: the cache file name \"%s\" is refused\n", name.c_str());
    }
    return "";
  }
  return directory_ + name;
}

bool file_manager::read(std::string& name, const rid&, uint64_t offset, uint8_t* buffer,
                        uint32_t length, int32_t& bytes_read) {
  bytes_read = 0;
  guard g(this);
  std::string path = path_of(name);
  // An unusable name or a null buffer counts as success with 0 bytes read.
  if (path.empty() || !buffer) return true;
  // The partial file wins, so a video still being fetched is read from what has been written so
  // far. Only when that file does not exist is the finished one opened.
  int fd = ::open((path + kPartialSuffix).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file missing under both names is a successful read of 0 bytes; any other open error is a
  // failure.
  if (fd < 0) return errno == ENOENT;
  // The byte count lands in an int32_t, so each request is capped at INT32_MAX bytes.
  if (length > uint32_t(INT32_MAX)) length = uint32_t(INT32_MAX);
  ssize_t n;
  do {
    n = ::pread(fd, buffer, length, off_t(offset));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  bytes_read = int32_t(n);
  return true;
}

void file_manager::write(std::string& name, const rid&, uint64_t offset, const uint8_t* data,
                         uint32_t length, uint64_t) {
  guard g(this);
  std::string path = path_of(name);
  if (path.empty() || !data) return;
  // No O_TRUNC: each call writes in place at its offset, so chunks can arrive in any order without
  // erasing earlier ones.
  int fd = ::open((path + kPartialSuffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    platform::debug_printf("file_manager: cannot open %s%s (errno %d)\n", path.c_str(),
                           kPartialSuffix, errno);
    return;
  }
  if (!pwrite_all(fd, data, length, offset))
    platform::debug_printf("file_manager: writing %s%s failed (errno %d)\n", path.c_str(),
                           kPartialSuffix, errno);
  ::close(fd);
}

void file_manager::complete(std::string& name, rid& id) {
  guard g(this);
  std::string path = path_of(name);
  if (path.empty()) return;
  // The rename needs the partial file to exist, so a second `complete` for the same name fails
  // here and is logged.
  if (::rename((path + kPartialSuffix).c_str(), path.c_str()) != 0) {
    platform::debug_printf("file_manager: cannot finish %s (errno %d)\n", path.c_str(), errno);
    return;
  }
  // A non-empty id is kept as given; only an empty one is computed from the content.
  if (!id.empty()) return;
  // A video the index server did not name is known by the MD5 of its content.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  MD5_CTX ctx;
  MD5Init(&ctx);
  // Hashes the finished file in 1 MiB reads, retrying on EINTR and stopping at end of file or on a
  // read error.
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MD5Update(&ctx, buffer.data(), size_t(n));
  }
  ::close(fd);
  MD5Final(id.bytes, &ctx);
}

void file_manager::remove(const std::string& name) {
  guard g(this);
  std::string path = path_of(name);
  if (path.empty()) return;
  // Only the partial file is removed, and a missing one is not an error.
  if (::unlink((path + kPartialSuffix).c_str()) != 0 && errno != ENOENT)
    platform::debug_printf("file_manager: cannot remove %s%s (errno %d)\n", path.c_str(),
                           kPartialSuffix, errno);
}

void file_manager::segment_done(const std::string&, const rid&, uint64_t, uint32_t,
                                const uint8_t[16]) {}

std::string file_manager::directory() {
  guard g(this);
  return directory_;
}

void file_manager::resource_id(const std::string&, rid&) {}

void file_manager::set_data_vault(DataVault* store) {
  guard g(this);
  records_ = store;
}

DataVault* file_manager::records() {
  guard g(this);
  return records_;
}
