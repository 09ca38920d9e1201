#include "cache/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "datavault/data_vault.h"
#include "cache/partial_file.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "shared/coding.h"
#include "status.h"
#include "base/stru_download_info.h"

namespace {

// Numbered variants a download may take before it gives up on a name.
constexpr int kMostNumbers = 1000;

uint32_t word_of(const rid& id) { return id.word(); }

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string file_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A finished video on disk: a finished file, or a partial file completed since.
bool whole(const std::shared_ptr<file>& f) {
  auto* p = dynamic_cast<partial_file*>(f.get());
  return !p || (p->completed() && p->flushed());
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The n of `file` as a variant of `name` (finished or partial), or -1.
int variant_number(const std::string& file, const std::string& name) {
  std::string f = file;
  const std::string tmp = ".core.tmp";
  if (f.size() > tmp.size() && f.compare(f.size() - tmp.size(), tmp.size(), tmp) == 0)
    f.resize(f.size() - tmp.size());
  if (f == name) return 0;
  std::string plain;
  int n = 0;
  split_numbered_name(f, plain, n);
  return n > 0 && plain == name ? n : -1;
}

bool same_id(const rid& a, const rid& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

// The plain name of the family a path's file name belongs to, and its number in it: "H(1).flv"
// is number 1 of "H.flv", so that its next variant is "H(2).flv", never "H(1)(1).flv".
std::string family_of(const std::string& path, int* number = nullptr) {
  std::string plain;
  int n = 0;
  split_numbered_name(file_name_of(path), plain, n);
  if (number) *number = n;
  return plain;
}

}  // namespace

file_manager::file_manager() : random_([] { return uint32_t(std::rand()); }) {}

file_manager::~file_manager() {
  stop_scan();
  guard g(this);
  names_.clear();
  rids_.clear();
  downloads_.clear();
}

void file_manager::start(const std::string& folder) {
  guard g(this);
  if (!stopped_ || folder.empty()) return;
  stopped_ = false;
  size_t slash = folder.rfind('/');
  directory_ = (slash == std::string::npos ? folder : folder.substr(0, slash)) + "/";
  if (scan_started_) return;
  scan_started_ = true;
  scan_done_.store(false);
  scan_thread_ = std::thread(&file_manager::cache_scan, this);
}

void file_manager::stop_scan() {
  halt_.store(true);
  if (scan_thread_.joinable()) scan_thread_.join();
}

void file_manager::set_random(std::function<uint32_t()> random) {
  guard g(this);
  random_ = std::move(random);
}

// ---- tables ----

std::string file_manager::resolve(const std::string& name) {
  if (directory_.empty()) return "";
  std::string rest = name.compare(0, directory_.size(), directory_) == 0
                         ? name.substr(directory_.size())
                         : name;
  if (!plain_name(rest)) {
    if (logged_.insert(name).second)
      platform::debug_printf("file_manager: the cache file name \"%s\" is refused\n", name.c_str());
    return "";
  }
  return directory_ + rest;
}

std::shared_ptr<file> file_manager::find_by_name(const std::string& path) {
  auto it = names_.find(path);
  return it == names_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<file>> file_manager::files_of(const rid& id) {
  std::vector<std::shared_ptr<file>> out;
  if (id.empty()) return out;
  auto range = rids_.equal_range(word_of(id));
  for (auto it = range.first; it != range.second; ++it) {
    std::shared_ptr<file> f = find_by_name(it->second);
    if (f && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

std::shared_ptr<file> file_manager::find_by_rid(const rid& id) {
  std::vector<std::shared_ptr<file>> all = files_of(id);
  return all.empty() ? nullptr : all.front();
}

std::shared_ptr<file> file_manager::holder(const rid& id, uint64_t offset) {
  std::vector<std::shared_ptr<file>> all;
  {
    guard g(this);
    all = files_of(id);
  }
  // Asked outside the lock: a file's own lock may be held by its disk work.
  for (const auto& f : all)
    if (f->has_segment(offset)) return f;
  return nullptr;
}

std::shared_ptr<file> file_manager::own(const std::string& path) {
  if (path.empty()) return nullptr;
  auto it = downloads_.find(path);
  if (it != downloads_.end()) return it->second;
  std::shared_ptr<file> f = find_by_name(path);
  if (f) downloads_[path] = f;
  return f;
}

bool file_manager::held_by_download(const std::shared_ptr<file>& f) const {
  for (const auto& entry : downloads_)
    if (entry.second == f) return true;
  return false;
}

void file_manager::forget(const std::shared_ptr<file>& f) {
  for (auto r = rids_.begin(); r != rids_.end();)
    r = find_by_name(r->second) == f ? rids_.erase(r) : std::next(r);
  for (auto n = names_.begin(); n != names_.end();)
    n = n->second == f ? names_.erase(n) : std::next(n);
  for (auto d = downloads_.begin(); d != downloads_.end();)
    d = d->second == f ? downloads_.erase(d) : std::next(d);
}

void file_manager::lost(const std::shared_ptr<file>& f) {
  {
    guard g(this);
    forget(f);
  }
  platform::debug_printf("file_manager: %s cannot be used any more, forgotten\n",
                         f->current_name().c_str());
  // Forgotten only once found gone; should its disk file be there after all (put back meanwhile),
  // it goes, rather than stay in the folder for good beside the file the download starts next.
  auto* p = dynamic_cast<partial_file*>(f.get());
  if (p && p->flushed() && !p->completed() && regular_file(p->temporary_path())) p->discard();
}

void file_manager::map_rid(const rid& id, const std::string& path) {
  if (id.empty()) return;
  auto range = rids_.equal_range(word_of(id));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == path) return;
  rids_.emplace(word_of(id), path);
}

void file_manager::unmap_rid(const rid& id, const std::shared_ptr<file>& f) {
  auto range = rids_.equal_range(word_of(id));
  for (auto it = range.first; it != range.second;)
    it = find_by_name(it->second) == f ? rids_.erase(it) : std::next(it);
}

void file_manager::replace_everywhere(const std::shared_ptr<file>& from,
                                      const std::shared_ptr<file>& to) {
  for (auto& entry : names_)
    if (entry.second == from) entry.second = to;
}

std::vector<std::string> file_manager::paths() {
  guard g(this);
  std::vector<std::string> out;
  for (const auto& entry : names_) out.push_back(entry.first);
  return out;
}

std::shared_ptr<file> file_manager::file_at(const std::string& path) {
  guard g(this);
  return find_by_name(path);
}

std::shared_ptr<file> file_manager::file_of(const rid& id) {
  guard g(this);
  return find_by_rid(id);
}

std::shared_ptr<file> file_manager::download_file(const std::string& name) {
  guard g(this);
  auto it = downloads_.find(resolve(name));
  return it == downloads_.end() ? nullptr : it->second;
}

// ---- the scan ----

void file_manager::cache_scan() {
  std::string folder;
  {
    guard g(this);
    folder = directory_;
  }
  const uint32_t began = platform::GetTickCount();
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    ::closedir(dir);
  } else {
    platform::debug_printf("file_manager: cannot list %s\n", folder.c_str());
  }
  // In name order: which copy survives, and whether "x(1).flv" finds "x.flv" registered, follow it.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (halt_.load()) break;
    const std::string path = folder + name;
    if (!regular_file(path)) {
      if (name.find(".flv") != std::string::npos)
        platform::debug_printf("file_manager: %s is not a regular file, left out\n", path.c_str());
    } else {
      add_found_file(path);
    }
    guard g(this);
    scanned_upto_ = name;
  }
  platform::debug_printf("file_manager: the cache scan of %s ended after %u ms\n", folder.c_str(),
                         platform::GetTickCount() - began);
  scan_done_.store(true);
}

void file_manager::add_found_file(const std::string& path) {
  DataVault* store;
  {
    guard g(this);
    // A download is taking it up out of the scan's order.
    if (names_.count(path) || taking_up_.count(path)) return;
    store = records_;
  }
  const std::string name = file_name_of(path);
  std::shared_ptr<file> found;
  bool partial = false;
  if (name.find(".core.tmp") != std::string::npos) {
    found = std::make_shared<partial_file>(&halt_, store);
    partial = true;
  } else if (name.find(".flv") != std::string::npos) {
    found = std::make_shared<file>(&halt_, store);
    if (store) {
      store->getDownloadStatusInfo()->SetDownloadStatus(name, status{});
      auto* info = new _STRU_DOWNLOAD_INFO;
      if (!store->getHttpDownloaderList()->setDownLoader(name, info)) delete info;
    }
  } else {
    return;
  }
  found->set_name(path);
  // Hashing and segment checks run outside the lock.
  if (!found->open()) {
    auto* p = partial ? static_cast<partial_file*>(found.get()) : nullptr;
    if (p && p->open_lacked_entry()) {
      guard g(this);
      left_out_.emplace(found->records_key(), path);
    } else if (p) {
      rid its_id;
      uint64_t its_length = 0;
      guard g(this);
      // Torn (no trailer) and no download's: nothing will ever take it up. A download's own file
      // lacks its trailer only while it is being made, and that download holds the name then.
      if (!downloads_.count(partial_file::finished_name_of(path)) && regular_file(path) &&
          partial_file::read_trailer(path, its_id, its_length) == partial_file::trailer::none)
        torn_.insert(path);
    }
    return;
  }
  guard g(this);
  adopt_found(found, path, partial ? partial_file::finished_name_of(path) : path);
}

std::shared_ptr<file> file_manager::keep_better_file(const std::shared_ptr<file>& existing,
                                                     const std::shared_ptr<file>& found) {
  const uint64_t held = existing->bitmap();
  if (held == file::kAllSegments || found->bit_count() <= __builtin_popcountll(held)) {
    found->discard();
    return existing;
  }
  existing->discard();
  return found;
}

bool file_manager::adopt_found(const std::shared_ptr<file>& found, const std::string& path,
                               const std::string& finished_name) {
  std::shared_ptr<file> survivor = found;
  auto meet = [&](const std::shared_ptr<file>& existing) {
    if (!existing || existing == survivor) return true;
    // A download's file is never replaced, discarded or freed by what the scan finds.
    if (held_by_download(existing)) return false;
    std::shared_ptr<file> better = keep_better_file(existing, survivor);
    if (better != survivor) return false;
    replace_everywhere(existing, survivor);
    return true;
  };
  bool in = meet(find_by_name(path)) && meet(find_by_name(finished_name));
  // Another name's file of the same rid: one copy is kept, unless a download holds it or both are
  // the whole video. Then both stay, each under its own name, and neither answers for the other's
  // download: a finished file left out here would have its own address fetch the video again
  // into a numbered copy beside it.
  for (const auto& existing : files_of(found->id()))
    if (in && !held_by_download(existing) && !(whole(existing) && whole(found)))
      in = meet(existing);
  if (!in) {
    platform::debug_printf("file_manager: %s stays out, the video is held already\n", path.c_str());
    return false;
  }
  const std::string current = found->current_name();
  names_[current] = found;
  names_[finished_name] = found;
  map_rid(found->id(), current);
  return true;
}

bool file_manager::scan_pending(const std::string& path) {
  if (scan_done_.load()) return false;
  const std::string name = file_name_of(path);
  return scanned_upto_.empty() || name > scanned_upto_;
}

std::shared_ptr<file> file_manager::open_left_out(const std::string& path) {
  const std::string key = records_key_of(path);
  auto it = left_out_.find(key);
  if (it == left_out_.end() || !records_ || !records_->getHttpDownloaderList()->getDownLoader(key))
    return nullptr;
  const std::string found_path = it->second;
  left_out_.erase(it);
  taking_up_.insert(path);
  DataVault* store = records_;
  unlock();
  auto found = std::make_shared<partial_file>(&halt_, store);
  found->set_name(found_path);
  bool opened = found->open();
  lock();
  taking_up_.erase(path);
  if (!opened || !adopt_found(found, found_path, partial_file::finished_name_of(found_path)))
    return nullptr;
  return found;
}

// ---- the name a download takes ----

void file_manager::drop_left_over(const std::string& path) {
  const std::string partial = path + ".core.tmp";
  auto left = left_out_.find(file_name_of(path));
  const bool left_out = left != left_out_.end() && left->second == partial;
  if ((!left_out && !torn_.count(partial)) || taking_up_.count(partial) || names_.count(partial))
    return;
  rid its_id;
  uint64_t its_length = 0;
  const partial_file::trailer read = partial_file::read_trailer(partial, its_id, its_length);
  // One that names a video waits for that video's download; one that cannot be read now (no
  // descriptor left, a disk that fails for a while) is judged again at the next start of its name.
  if (read == partial_file::trailer::unread ||
      (read == partial_file::trailer::found && !its_id.empty()))
    return;
  // Opening a partial file whose trailer holds no rid deletes it; one without a trailer (killed
  // between the cut and the rename, or in its making) holds nothing a download could take up: it
  // would otherwise stay in the folder for good beside the download's own file.
  platform::debug_printf("partial_file: %s has %s, deleted\n", partial.c_str(),
                         read == partial_file::trailer::found ? "no rid" : "no trailer");
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT)
    platform::debug_printf("partial_file: cannot delete %s (errno %d)\n", partial.c_str(), errno);
  if (left_out) left_out_.erase(left);
  torn_.erase(partial);
}

std::set<int> file_manager::numbers_in_use(const std::string& name) {
  std::set<int> out;
  if (directory_.empty()) return out;
  auto note = [&](const std::string& path) {
    const int n = variant_number(file_name_of(path), name);
    if (n >= 0) out.insert(n);
  };
  if (DIR* dir = ::opendir(directory_.c_str())) {
    while (dirent* entry = ::readdir(dir)) note(entry->d_name);
    ::closedir(dir);
  }
  for (const auto& entry : names_) note(entry.first);
  for (const auto& entry : downloads_) note(entry.first);
  for (const auto& entry : left_out_) note(entry.second);
  return out;
}

void file_manager::look_at(const std::string& path, const video_identity& video, bool& ours,
                           bool& occupied) {
  ours = occupied = false;
  // With no rid, a file of the video's length is the video unless its sample said otherwise. A
  // partial file names the rid its download was given; a finished one is known by its content's
  // MD5, which a rid that already named a refuted file does not tell: it is taken by its length and
  // held to the digests.
  auto is_video = [&](const rid& its_id, uint64_t its_length, const std::string& disk,
                      bool finished) {
    if (its_length != video.length || video.others.count(disk)) return false;
    return video.id.empty() || (finished && video.rid_doubted) || same_id(its_id, video.id);
  };
  // A partial file without a sound trailer, or whose trailer holds no rid, tells no video: the
  // download that takes the name leaves it (torn) or deletes it (no rid) and starts over, as ever.
  auto names_a_video = [](const std::string& partial, rid& its_id, uint64_t& its_length) {
    return partial_file::read_identity(partial, its_id, its_length) && !its_id.empty();
  };
  rid its_id;
  uint64_t its_length = 0;
  for (const std::string& p : {path, path + ".core.tmp"}) {
    auto held = downloads_.find(p);
    for (const std::shared_ptr<file>& f :
         {find_by_name(p), held == downloads_.end() ? nullptr : held->second}) {
      if (!f) continue;
      occupied = true;
      ours = ours || (is_video(f->id(), f->length(), p, whole(f)) &&
                      is_video(f->id(), f->length(), f->current_name(), whole(f)));
    }
    if (!regular_file(p)) continue;
    // A file the scan has not reached yet is judged as the scan would find it: a finished one by
    // its length (with a rid, open_unreached has opened it), a partial one by its trailer.
    const bool unreached = scan_pending(p) && !find_by_name(p);
    if (p == path) {
      occupied = true;
      struct stat st {};
      if (unreached && (video.id.empty() || video.rid_doubted) && ::lstat(p.c_str(), &st) == 0)
        ours = ours || is_video(rid{}, uint64_t(st.st_size), p, true);
    } else if (names_a_video(p, its_id, its_length)) {
      occupied = true;
      if (unreached) ours = ours || is_video(its_id, its_length, p, false);
    }
  }
  // A partial file the scan left out for want of a download record tells its video by its trailer.
  auto left = left_out_.find(file_name_of(path));
  if (left != left_out_.end() && names_a_video(left->second, its_id, its_length)) {
    occupied = true;
    ours = ours || is_video(its_id, its_length, left->second, false);
  }
}

bool file_manager::name_in_question(const std::string& name) {
  guard g(this);
  const std::string path = resolve(name);
  return !path.empty() && !numbers_in_use(family_of(path)).empty();
}

std::string file_manager::own_name(const std::string& name, const video_identity& video,
                                   const std::function<bool(const std::string&)>& claim) {
  guard g(this);
  const std::string path = resolve(name);
  // A name the folder refuses has no file to tell apart: it keeps to its own key.
  if (path.empty()) return claim(name) ? name : "";
  int given = 0;
  const std::string plain = family_of(path, &given);
  std::set<int> occupied;
  for (int n : numbers_in_use(plain)) {
    const std::string candidate = numbered_name(plain, n);
    drop_left_over(directory_ + candidate);
    bool ours = false, taken = false;
    look_at(directory_ + candidate, video, ours, taken);
    if (taken) occupied.insert(n);
    if (ours && !video.left.count(candidate) && claim(candidate)) return candidate;
  }
  // The video has no file yet: the name it was given when none stands there, else the first of
  // its family under which none stands.
  for (int n = -1; n < kMostNumbers; ++n) {
    const int number = n < 0 ? given : n;
    const std::string candidate = numbered_name(plain, number);
    if (!occupied.count(number) && !video.left.count(candidate) && claim(candidate))
      return candidate;
  }
  return "";
}

std::vector<file_manager::sample> file_manager::samples_of(const std::string& name,
                                                          uint64_t length) {
  std::vector<std::string> family;
  {
    guard g(this);
    const std::string path = resolve(name);
    if (path.empty() || length == 0) return {};
    const std::string plain = family_of(path);
    for (int n : numbers_in_use(plain)) family.push_back(directory_ + numbered_name(plain, n));
  }
  // The middle kSampleSize bytes (or fewer) of [from, from + span).
  auto middle = [](const std::string& path, uint64_t from, uint64_t span) {
    sample s;
    s.path = path;
    s.size = uint32_t(std::min<uint64_t>(kSampleSize, span));
    s.offset = from + (span - s.size) / 2;
    return s;
  };
  std::vector<sample> out;
  for (const std::string& p : family) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == length)
      out.push_back(middle(p, 0, length));
    const std::string partial = p + ".core.tmp";
    rid its_id;
    uint64_t its_length = 0;
    std::vector<std::pair<uint64_t, uint64_t>> done;
    if (!partial_file::read_identity(partial, its_id, its_length) || its_length != length ||
        !partial_file::read_done_ranges(partial, done) || done.empty())
      continue;
    sample s = middle(partial, 0, length);
    bool held = false;
    for (const auto& range : done)
      held = held || (range.first <= s.offset && s.offset + s.size <= range.first + range.second);
    out.push_back(held ? s : middle(partial, done.front().first, done.front().second));
  }
  return out;
}

bool file_manager::read_sample(const sample& s, std::string& out) {
  out.assign(s.size, '\0');
  int fd = ::open(s.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < s.size) {
    const ssize_t n = ::pread(fd, &out[got], s.size - got, off_t(s.offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == s.size;
}

void file_manager::open_unreached(const std::string& name, uint64_t length) {
  std::vector<std::string> unreached;
  {
    guard g(this);
    const std::string path = resolve(name);
    if (path.empty() || scan_done_.load()) return;
    const std::string plain = family_of(path);
    for (int n : numbers_in_use(plain)) {
      const std::string p = directory_ + numbered_name(plain, n);
      if (scan_pending(p) && !find_by_name(p) && !taking_up_.count(p)) unreached.push_back(p);
    }
  }
  for (const std::string& p : unreached) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != length)
      continue;
    platform::debug_printf("file_manager: %s is opened before the cache scan reaches it\n",
                           p.c_str());
    add_found_file(p);
  }
}

void file_manager::take_up_file(const std::string& name) {
  std::string path, disk;
  DataVault* store;
  {
    guard g(this);
    path = resolve(name);
    if (path.empty() || own(path) || taking_up_.count(path)) return;
    if (std::shared_ptr<file> found = open_left_out(path)) {
      downloads_[path] = found;
      return;
    }
    // The finished file before a partial one, as the scan keeps it.
    if (scan_pending(path) && regular_file(path))
      disk = path;
    else if (scan_pending(path + ".core.tmp") && regular_file(path + ".core.tmp"))
      disk = path + ".core.tmp";
    else
      return;
    taking_up_.insert(path);
    taking_up_.insert(disk);
    store = records_;
  }
  const bool partial = disk != path;
  std::shared_ptr<file> found = partial ? std::make_shared<partial_file>(&halt_, store)
                                        : std::make_shared<file>(&halt_, store);
  found->set_name(disk);
  const bool opened = found->open();
  guard g(this);
  taking_up_.erase(path);
  taking_up_.erase(disk);
  // The scan may have taken it meanwhile: then that one is the download's.
  if (opened && !find_by_name(disk) && !find_by_name(path))
    adopt_found(found, disk, partial ? partial_file::finished_name_of(disk) : disk);
  own(path);
}

std::string file_manager::leave(const std::string& name, const video_identity& video,
                                const std::function<bool(const std::string&)>& claim,
                                bool& found) {
  found = false;
  guard g(this);
  const std::string path = resolve(name);
  if (path.empty()) return "";
  downloads_.erase(path);
  video_identity rest = video;
  rest.left.insert(file_name_of(path));
  // The rid named the file left, or the file failed the digests whatever named it: a finished file
  // of the video's length may still be the video (the digests tell), a partial one only when it
  // names the job's rid.
  rest.rid_doubted = true;
  const std::string taken = own_name(name, rest, claim);
  if (taken.empty()) return taken;
  found = own(resolve(taken)) != nullptr;
  if (!records_) return taken;
  CDownloaderList* list = records_->getHttpDownloaderList();
  const std::string key = records_key_of(directory_ + taken);
  if (!list->getDownLoader(key)) {
    auto* info = new _STRU_DOWNLOAD_INFO;
    if (_STRU_DOWNLOAD_INFO* old = list->getDownLoader(records_key_of(path))) {
      info->segment_count = old->segment_count;
      info->segment_size = old->segment_size;
    } else {
      file_segment_plan(info, video.length);
    }
    if (!list->setDownLoader(key, info)) delete info;
  }
  return taken;
}

// ---- slots ----

bool file_manager::pick_resource(rid& out) {
  guard g(this);
  if (names_.empty()) return false;
  auto it = names_.begin();
  std::advance(it, random_() % names_.size());
  out = it->second->id();
  return true;
}

bool file_manager::has_data(const rid& id, uint32_t offset_low, uint32_t offset_high) {
  return holder(id, (uint64_t(offset_high) << 32) | offset_low) != nullptr;
}

bool file_manager::holds_segment(const std::string& name, uint64_t offset, uint8_t digest[16],
                                 bool& recorded) {
  recorded = false;
  std::shared_ptr<file> f = find_download(name);
  if (!f || !f->has_segment(offset)) return false;
  recorded = f->segment_digest(offset, digest);
  return true;
}

bool file_manager::read(std::string& name, const rid& id, uint64_t offset, uint8_t* buffer,
                        uint32_t length, int32_t& bytes_read) {
  bytes_read = 0;
  // A peer's request names no file: it is served by the file that told it the bytes are held.
  std::shared_ptr<file> f = name.empty() ? holder(id, offset) : find_download(name);
  if (!f || !buffer) return true;
  if (f->read(offset, buffer, length, bytes_read)) return true;
  lost(f);
  return false;
}

file_manager::outcome file_manager::write(std::string& name, const rid& id, uint64_t offset,
                                          const uint8_t* data, uint32_t length,
                                          uint64_t file_length) {
  std::shared_ptr<file> f;
  partial_file* partial = nullptr;  // f, when it is still being fetched
  std::string path;
  {
    guard g(this);
    path = resolve(name);
    if (path.empty()) return outcome::not_stored;
    f = own(path);
    if (!f) {
      // The scan is still to reach this video's file on disk, or is taking it up: the unit comes
      // again later.
      if (taking_up_.count(path)) return outcome::not_stored;
      if (scan_pending(path) &&
          (regular_file(path) || regular_file(path + ".core.tmp"))) {
        if (logged_.insert("wait " + path).second)
          platform::debug_printf("file_manager: %s waits for the cache scan\n", path.c_str());
        return outcome::not_stored;
      }
      f = open_left_out(path);
      if (!f) {
        // A torn file the scan found under the name would send the flush to a numbered one.
        drop_left_over(path);
        auto made = std::make_shared<partial_file>(&halt_, records_);
        made->set_name(path);
        made->first_write_setup(id, path, file_length);
        f = made;
        names_[path] = f;
      }
      downloads_[path] = f;
      map_rid(id, f->current_name());
    }
    partial = dynamic_cast<partial_file*>(f.get());
  }
  if (partial) partial->learn_id(id);
  const outcome stored = f->write(offset, data, length);
  if (stored == outcome::lost) {
    lost(f);
    return stored;
  }
  guard g(this);
  const std::string current = f->current_name();
  // A file dropped from the tables meanwhile (removed, or found gone) does not come back.
  auto held = downloads_.find(path);
  if (held != downloads_.end() && held->second == f) {
    names_[current] = f;
    map_rid(id, current);
  }
  name = current;
  return stored;
}

file_manager::outcome file_manager::complete(std::string& name, rid& id) {
  std::shared_ptr<file> f = find_download(name);
  if (!f) return outcome::lost;
  const rid named = f->id();
  if (auto* p = dynamic_cast<partial_file*>(f.get())) {
    // A found partial file may name the rid another download was given: the file finishes as
    // the video its download vouched for, under that download's rid, or (none given) under its
    // content's MD5, never under a rid whose bytes it may not hold.
    if (!p->completed() && !same_id(named, id)) p->set_id(rid{});
    p->learn_id(id);
  }
  const outcome done = f->complete();
  if (done == outcome::lost) lost(f);
  if (done != outcome::stored) return done;
  guard g(this);
  const std::string path = resolve(name);
  const std::string current = f->current_name();
  // Finished under a numbered name: the plain one is left to the file that stands there on disk.
  auto plain = names_.find(path);
  if (plain != names_.end() && plain->second == f && path != current) names_.erase(plain);
  names_[current] = f;
  const rid final_id = f->id();
  if (!same_id(named, final_id)) unmap_rid(named, f);
  map_rid(final_id, current);
  name = current;
  id = final_id;
  return done;
}

void file_manager::remove(const std::string& name) {
  std::shared_ptr<file> f;
  {
    guard g(this);
    f = own(resolve(name));
    if (!f) return;
    forget(f);
  }
  f->discard();
}

std::shared_ptr<file> file_manager::find_download(const std::string& name) {
  guard g(this);
  return name.empty() ? nullptr : own(resolve(name));
}

file_manager::outcome file_manager::segment_done(const std::string& name, const rid&,
                                                 uint64_t offset, uint32_t length,
                                                 const uint8_t digest[16]) {
  std::shared_ptr<file> f = find_download(name);
  // The download counted bytes that no file of its holds any more.
  if (!f) return outcome::lost;
  const outcome done = f->segment_done(offset, length, digest);
  if (done == outcome::lost) lost(f);
  return done;
}

void file_manager::forget_segment(const std::string& name, const rid&, uint64_t offset) {
  if (auto f = find_download(name)) f->forget_segment(offset);
}

std::string file_manager::directory() {
  guard g(this);
  return directory_;
}

void file_manager::resource_id(const std::string& name, rid& out) {
  guard g(this);
  std::shared_ptr<file> f = find_by_name(resolve(name));
  if (f) out = f->id();
}

void file_manager::set_data_vault(DataVault* store) {
  guard g(this);
  records_ = store;
}

DataVault* file_manager::records() {
  guard g(this);
  return records_;
}

bool file_manager::next_announce(uint32_t tick, rid& out) {
  guard g(this);
  for (auto& entry : names_) {
    file& f = *entry.second;
    // A download's first bytes may be written before its rid is known: the file waits for the
    // rid instead of counting as announced, or its holder would stay unknown to the trackers.
    if (f.id().empty()) continue;
    if (f.last_announce == 0 || tick - f.last_announce > 1799999) {
      out = f.id();
      f.last_announce = tick;
      return true;
    }
  }
  return false;
}

void file_manager::drop_cached_units(const std::string& name) {
  std::shared_ptr<file> f;
  {
    guard g(this);
    const std::string path = resolve(name);
    if (path.empty()) return;
    // Only a download's own file: the units of one no download holds are all it has.
    auto held = downloads_.find(path);
    if (held != downloads_.end()) f = held->second;
  }
  if (f) f->drop_cache();
}
