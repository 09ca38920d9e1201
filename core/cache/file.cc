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

constexpr size_t kHashChunk = 1 << 20;

std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string records_key_of(const std::string& path) {
  std::string key = file_name_of(path);
  size_t tmp = key.rfind(".core.tmp");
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
  if (dot == std::string::npos || dot < start) dot = name.size();
  // "<base>(<digits>)" right before the extension, with a base of its own.
  if (dot < start + 4 || name[dot - 1] != ')') return;
  const size_t open = name.rfind('(', dot - 1);
  if (open == std::string::npos || open <= start || open + 2 >= dot) return;
  const std::string digits = name.substr(open + 1, dot - 1 - open - 1);
  if (digits.size() > 6 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return;
  plain = name.substr(0, open) + name.substr(dot);
  number = std::stoi(digits);
}

std::string numbered_name(const std::string& plain, int number) {
  if (number == 0) return plain;
  const size_t slash = plain.rfind('/');
  const size_t dot = plain.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return plain + "(" + std::to_string(number) + ")";
  return plain.substr(0, dot) + "(" + std::to_string(number) + ")" + plain.substr(dot);
}

bool file_segment_plan(_STRU_DOWNLOAD_INFO* info, uint64_t length) {
  if (!info) return false;
  auto plan = segment_plan(length, uint32_t(info->http_sources.size()));
  if (!plan) return false;
  info->segment_count = plan->count;
  info->segment_size = plan->size;
  return true;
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
  bytes_read = 0;
  // Opened anew on every call: a file that was trimmed or renamed meanwhile shows at once.
  int fd = ::open(given_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is not there any more is given up; any other failure (no descriptor left)
    // may pass.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    bytes_read = kNotNow;
    return true;
  }
  if (length > uint32_t(INT32_MAX)) length = uint32_t(INT32_MAX);
  ssize_t n;
  do {
    n = ::pread(fd, buffer, length, off_t(offset));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n > 0) bytes_read = int32_t(n);
  if (n < 0) bytes_read = kNotNow;
  return true;
}

file::outcome file::write(uint64_t, const uint8_t*, uint32_t) { return outcome::stored; }

file::outcome file::segment_done(uint64_t, uint32_t, const uint8_t[16]) { return outcome::stored; }

void file::forget_segment(uint64_t) {}

file::outcome file::complete() { return outcome::stored; }

void file::discard() {}

void file::set_name(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  given_path_ = current_name_ = path;
  records_key_ = records_key_of(path);
}

bool file::hash_file(const std::string& path, uint64_t length, rid& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer(kHashChunk);
  MD5_CTX ctx;
  MD5Init(&ctx);
  uint64_t at = 0;
  bool ok = true;
  while (at < length) {
    if (stopping()) {
      ok = false;
      break;
    }
    size_t want = length - at < kHashChunk ? size_t(length - at) : kHashChunk;
    ssize_t n = ::pread(fd, buffer.data(), want, off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    MD5Update(&ctx, buffer.data(), size_t(n));
    at += uint64_t(n);
  }
  ::close(fd);
  if (ok) MD5Final(out.bytes, &ctx);
  return ok;
}

bool file::open() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int fd = ::open(given_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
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
  if (!file_segment_plan(info, length_)) {
    platform::debug_printf("file_manager: %s (%llu bytes) cannot be cut into segments, left out\n",
                           given_path_.c_str(), static_cast<unsigned long long>(length_));
    return false;
  }
  rid digest;
  if (!hash_file(given_path_, length_, digest)) return false;
  rid_ = digest;
  bitmap_ = kAllSegments;
  return true;
}

_STRU_DOWNLOAD_INFO* file::entry() {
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

int file::bit_count() { return __builtin_popcountll(bitmap()); }
