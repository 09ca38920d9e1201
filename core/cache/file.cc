/*
 * Implements the finished cache file. It takes the file up from disk: a regular-file check, a
 * downloader record lookup, a segment plan and a whole-file MD5 as its rid. It reads the file's
 * bytes through replaceable open and pread calls and deletes the file when a read fails for good.
 * Write answers not_stored and the segment and completion calls do nothing or answer stored; all
 * are virtual. The file also holds the name helpers that map a path to its records key and to its
 * numbered family. set_name must precede open(), which derives the path and records key from it.
 */
#include "cache/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "datavault/data_vault.h"
#include "platform/log.h"
#include "base/segment_plan.h"
#include "shared/md5.h"
#include "base/stru_download_info.h"

namespace {

// Hashing reads at most 1 MiB at a time into one reused buffer, so a large video is never held in
// memory whole.
constexpr size_t kHashChunk = 1 << 20;

// Atomic so that set_read_calls may swap the hooks while other threads read; null means the system
// call.
std::atomic<file::open_call> open_hook{nullptr};
std::atomic<file::pread_call> pread_hook{nullptr};

std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string records_key_of(const std::string& path) {
  std::string key = file_name_of(path);
  size_t tmp = key.rfind(".core.tmp");
  // The tmp > 0 test keeps a name that is only ".core.tmp" whole rather than leaving an empty key.
  if (tmp != std::string::npos && tmp > 0) key = key.substr(0, tmp);
  // A numbered name keeps its number: "H(1).flv" is another video than "H.flv" (a name that was
  // taken), with a segment plan and a download of its own.
  return key;
}

void split_numbered_name(const std::string& name, std::string& plain, int& number) {
  plain = name;
  number = 0;
  const size_t slash = name.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // Without an extension after the last slash, the number is looked for at the very end of the
  // name.
  if (dot == std::string::npos || dot < start) dot = name.size();
  // "<base>(<digits>)" right before the extension, with a base of its own.
  if (dot < start + 4 || name[dot - 1] != ')') return;
  const size_t open = name.rfind('(', dot - 1);
  // open <= start rejects an empty base such as "(2).flv"; open + 2 >= dot rejects "H().flv".
  if (open == std::string::npos || open <= start || open + 2 >= dot) return;
  const std::string digits = name.substr(open + 1, dot - 1 - open - 1);
  // At most six digits and no leading zero, so stoi cannot overflow and "H(02).flv" stays a plain
  // name of its own.
  if (digits.size() > 6 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return;
  // "dir/H(2).flv" gives plain "dir/H.flv" and number 2, the inverse of numbered_name.
  plain = name.substr(0, open) + name.substr(dot);
  number = std::stoi(digits);
}

std::string numbered_name(const std::string& plain, int number) {
  if (number == 0) return plain;
  const size_t slash = plain.rfind('/');
  const size_t dot = plain.rfind('.');
  // A dot before the last slash belongs to a folder: "d.x/H" with 3 gives "d.x/H(3)".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return plain + "(" + std::to_string(number) + ")";
  return plain.substr(0, dot) + "(" + std::to_string(number) + ")" + plain.substr(dot);
}

bool file_segment_plan(_STRU_DOWNLOAD_INFO* info, uint64_t length) {
  if (!info) return false;
  // A record the cache made has no sources; segment_plan counts that as one source.
  auto plan = segment_plan(length, uint32_t(info->http_sources.size()));
  if (!plan) return false;
  info->segment_count = plan->count;
  info->segment_size = plan->size;
  return true;
}

bool file::gone(int error) { return error == ENOENT || error == ENOTDIR; }

bool file::not_now(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS ||
         error == EAGAIN || error == EINTR;
}

void file::set_read_calls(open_call open, pread_call pread) {
  open_hook.store(open);
  pread_hook.store(pread);
}

// EINTR is retried inside the loop, so a caller's errno never shows it; any other failure leaves
// errno for the caller.
int file::open_to_read(const char* path, int flags) {
  const open_call call = open_hook.load();
  int fd;
  do {
    fd = call ? call(path, flags) : ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t file::pread_once(int fd, void* data, size_t size, off_t offset) {
  const pread_call call = pread_hook.load();
  ssize_t n;
  do {
    n = call ? call(fd, data, size, offset) : ::pread(fd, data, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

file::file(const std::atomic<bool>* stopped, DataVault* records)
    : stopped_(stopped), records_(records) {}

file::~file() = default;

// No byte past the end is held, whatever the length of the video a caller expects.
bool file::has_segment(uint64_t offset) { return offset < length(); }

bool file::segment_digest(uint64_t, uint8_t[16]) { return false; }

void file::drop_cache() {}

bool file::read(uint64_t offset, uint8_t* buffer, uint32_t length, int32_t& bytes_read) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Zeroed first, so every early return reports no bytes.
  bytes_read = 0;
  // Opened anew on every call: a file that was trimmed or renamed meanwhile shows at once.
  int fd = open_to_read(given_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (gone(error)) return false;
    if (not_now(error)) {
      bytes_read = kNotNow;
      return true;
    }
    return unreadable(given_path_, "opening", error);
  }
  // Capped so that the count fits bytes_read; a larger request gets a short read.
  if (length > uint32_t(INT32_MAX)) length = uint32_t(INT32_MAX);
  const ssize_t n = pread_once(fd, buffer, length, off_t(offset));
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (n > 0) bytes_read = int32_t(n);
  // n == 0 (an offset at or past the end) answers true with 0 bytes.
  if (n >= 0) return true;
  if (not_now(error)) {
    bytes_read = kNotNow;
    return true;
  }
  return unreadable(given_path_, "reading", error);
}

bool file::unreadable(const std::string& path, const char* what, int error) {
  // Asking again would fail again, and the player would wait for good: the video is fetched anew
  // into a file of its own name, which this one must not keep.
  platform::debug_printf("file_manager: %s %s failed (errno %d), deleted\n", what, path.c_str(),
                         error);
  // ENOENT counts as deleted, since the file is already gone; the false result makes the manager's
  // read forget the file.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    platform::debug_printf("file_manager: cannot delete %s (errno %d)\n", path.c_str(), errno);
  return false;
}

file::outcome file::write(uint64_t, const uint8_t*, uint32_t) { return outcome::not_stored; }

file::outcome file::segment_done(uint64_t, uint32_t, const uint8_t[16]) { return outcome::stored; }

void file::forget_segment(uint64_t) {}

file::outcome file::complete() { return outcome::stored; }

void file::discard() {}

void file::set_name(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The records key is derived here, and entry() looks records up by it.
  given_path_ = current_name_ = path;
  records_key_ = records_key_of(path);
}

bool file::hash_file(const std::string& path, uint64_t length, rid& out, int* error) {
  if (error) *error = 0;
  // Opened with ::open itself, not the hook, but read through pread_once, so a test's pread hook
  // can make hashing fail.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer(kHashChunk);
  MD5_CTX ctx;
  MD5Init(&ctx);
  uint64_t at = 0;
  bool ok = true;
  // A stop request ends the loop as a failure with error left at 0.
  while (at < length) {
    if (stopping()) {
      ok = false;
      break;
    }
    size_t want = length - at < kHashChunk ? size_t(length - at) : kHashChunk;
    const ssize_t n = pread_once(fd, buffer.data(), want, off_t(at));
    // n == 0, a file shorter than `length`, fails with error 0, so open() does not delete a file
    // that merely shrank.
    if (n <= 0) {
      if (n < 0 && error) *error = errno;
      ok = false;
      break;
    }
    MD5Update(&ctx, buffer.data(), size_t(n));
    at += uint64_t(n);
  }
  ::close(fd);
  // `out` is written only on success.
  if (ok) MD5Final(out.bytes, &ctx);
  return ok;
}

// Cheap checks come first (a regular file, a record, a plan); the costly hash runs only when they
// pass.
bool file::open() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int fd = ::open(given_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // fstat on the descriptor opened with O_NOFOLLOW keeps symlinks and directories out.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return false;
  _STRU_DOWNLOAD_INFO* info = entry();
  if (!info) {
    platform::debug_printf("file_manager: %s has no download record, left out\n",
                           given_path_.c_str());
    return false;
  }
  length_ = uint64_t(st.st_size);
  // A 0-byte file has no plan and is left out.
  if (!file_segment_plan(info, length_)) {
    platform::debug_printf("file_manager: %s (%llu bytes) cannot be cut into segments, left out\n",
                           given_path_.c_str(), static_cast<unsigned long long>(length_));
    return false;
  }
  rid digest;
  int error = 0;
  if (!hash_file(given_path_, length_, digest, &error)) {
    // Never to be read whole (a bad sector): left in the folder, it would hold the name for good
    // and be hashed in vain at every start, while its video is fetched into a numbered name.
    if (error != 0 && !not_now(error) && !gone(error)) unreadable(given_path_, "hashing", error);
    return false;
  }
  rid_ = digest;
  // All 64 bits set marks the file whole; the manager's keep_better_file never replaces such a
  // file with another copy.
  bitmap_ = kAllSegments;
  return true;
}

_STRU_DOWNLOAD_INFO* file::entry() {
  // Looked up anew on each call under the records key; null when there is no records library or no
  // record under the key.
  return records_ ? records_->getHttpDownloaderList()->getDownLoader(records_key_) : nullptr;
}

rid file::id() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return rid_;
}

void file::set_id(const rid& id) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  rid_ = id;
}

std::string file::current_name() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return current_name_;
}

std::string file::records_key() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return records_key_;
}

uint64_t file::length() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return length_;
}

uint64_t file::bitmap() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return bitmap_;
}

// 64 for a finished file; used by the manager to compare the copies of one video.
int file::bit_count() { return __builtin_popcountll(bitmap()); }
