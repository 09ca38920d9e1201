/*
 * Runs the update engine on its own worker thread: it downloads the published XML list, records
 * each entry's canonical unpack name and digest, then walks the given list paths in order. Entries
 * whose installed copy already carries the listed MD5 are skipped, and the rest are downloaded
 * through the HTTP wrapper into the temporary folder. OnProgress and OnFinish are the wrapper's
 * callbacks: OnFinish unpacks the archive with CheckedDecompress, checks the result against the
 * recorded digests and deletes the archive. The run sets the current name, size and digest before
 * each download for those callbacks to read, and unpack_flag_ carries the unpack outcome from
 * OnDecompressError to OnFinish.
 */
#include "orvo_update.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>

#include "checked_decompress.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "update_xml.h"

namespace OrvoAutoUpdateCore {
namespace {

// "a\\./b//c" -> "a/b/c": the name a file list or an archive gives a file below its folder.
std::string CanonicalName(const std::string& name) {
  std::string out;
  size_t start = 0;
  // The bound is inclusive so the part after the last separator is read too; each step moves start
  // one past a separator, so start ends at size()+1. An empty name yields "".
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    // Empty parts (from doubled, leading or trailing separators) and "." are dropped, but ".." is
    // kept as it stands, so "a/../b" stays "a/../b".
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}

// A decimal u32; anything else reads as 0.
uint32_t ParseSize(const std::string& text) {
  // A u32 has at most 10 digits, so longer text is refused early and the u64 below cannot
  // overflow; a 10-digit value can still be too big, e.g. "4294967296" reads as 0.
  if (text.empty() || text.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + uint64_t(c - '0');
  }
  return v > UINT32_MAX ? 0 : uint32_t(v);
}

// Only swaps separators; unlike CanonicalName it keeps empty and "." parts.
std::string Slashed(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// The attributes copied from each list entry into a map in RunLists.
const char* const kEntryAttributes[] = {"path", "name", "md5", "unzip_name", "size"};

}  // namespace

// wrapper_ gets this engine as its event sink; it is the last member, so it is built after
// everything its callbacks read.
OrvoUpdate::OrvoUpdate(OrvoUpdateEvent* sink, uint32_t pause_ms)
    : sink_(sink), pause_ms_(pause_ms), wrapper_(this) {}

OrvoUpdate::~OrvoUpdate() {
  // The worker reads digests_, the current-entry fields and wrapper_, so it is joined before any
  // member is destroyed; a download that never returns holds the destructor.
  if (worker_.joinable()) worker_.join();
}

void OrvoUpdate::StartUpdate(const std::string& url, const std::vector<std::string>& list_paths,
                             const std::string& temp_folder, const std::string& program_folder) {
  temp_folder_ = temp_folder;
  // The archive and unpacked paths are joined onto this folder, so it needs the trailing "/"; an
  // empty folder becomes "/".
  if (temp_folder_.empty() || temp_folder_.back() != '/') temp_folder_ += '/';
  platform::debug_printf("create a thread to download!\n");
  // Assigning over a joinable thread would end the process.
  if (worker_.joinable()) worker_.detach();
  // std::thread copies the arguments, so the caller's strings and vector may go away once this
  // returns.
  worker_ = std::thread(&OrvoUpdate::Run, this, url, list_paths, program_folder);
}

void OrvoUpdate::Cancel() {
  // Both the wrapper and the run's own flag are told; the flag is what CancelSeen checks between
  // entries and before the report.
  wrapper_.Cancel();
  cancel_event_ = true;
}

bool OrvoUpdate::CancelSeen() {
  // Reads and clears in one step, so one Cancel is seen once.
  if (!cancel_event_.exchange(false)) return false;
  platform::debug_printf("Cancel downloading!\n");
  return true;
}

bool OrvoUpdate::Vouches(const std::string& unzip_name, const std::string& digest) const {
  // Several entries may name the same file; any of their digests vouches, e.g. two "x.dll" entries
  // with digests A and B accept both.
  auto range = digests_.equal_range(CanonicalName(unzip_name));
  for (auto it = range.first; it != range.second; ++it)
    if (platform::iequals(it->second, digest)) return true;
  return false;
}

void OrvoUpdate::Run(const std::string& url, const std::vector<std::string>& list_paths,
                     const std::string& program_folder) {
  // An exception leaving a thread would end the process.
  try {
    RunLists(url, list_paths, program_folder);
  } catch (const std::exception& e) {
    platform::debug_printf("%s\r\n", e.what());
  }
}

void OrvoUpdate::RunLists(const std::string& url, const std::vector<std::string>& list_paths,
                          const std::string& program_folder) {
  TiXmlDocument doc;
  // When the list cannot be fetched the run ends without any sink call.
  if (!DownloadXml(doc, url)) {
    platform::debug_printf("load xml file \"%s\" failed!\n", url.c_str());
    return;
  }
  platform::debug_printf("staring the download thread!\n");
  const std::string base = GetValue(doc, "/root/client/downloadpackage");
  // The whole map is built before the first download, so CheckUnpacked and Vouches also see
  // entries from list paths not reached yet.
  digests_.clear();
  for (const std::string& path : list_paths) {
    TiXmlElement* list = FindByPath(doc, path);
    for (int i = 0, n = ChildCount(list); i < n; ++i) {
      TiXmlElement* entry = NthChild(list, i);
      // A multimap keeps every entry, duplicates included.
      digests_.emplace(CanonicalName(GetAttribute(entry, "unzip_name")),
                       GetAttribute(entry, "md5"));
    }
  }

  for (const std::string& list_path : list_paths) {
    TiXmlElement* list = FindByPath(doc, list_path);
    for (int i = 0, n = ChildCount(list); i < n; ++i) {
      // Checked before every entry, so a cancel stops the run before the next download starts.
      if (CancelSeen()) return;
      TiXmlElement* entry = NthChild(list, i);
      std::map<std::string, std::string> a;
      for (const char* name : kEntryAttributes) a[name] = GetAttribute(entry, name);
      // Set before the download because OnProgress, OnFinish and CheckUnpacked read them from the
      // wrapper's callbacks.
      current_unpack_name_ = a["unzip_name"];
      current_size_ = ParseSize(a["size"]);
      current_md5_ = a["md5"];
      const std::string url_of_file = base + NormalizeUrlPath(a["path"]) + a["name"];
      // If the URL has no "/", rfind gives npos and npos+1 wraps to 0, so the whole URL is the
      // name; a URL ending in "/" gives an empty name, which is refused below.
      const std::string archive_name = url_of_file.substr(url_of_file.rfind('/') + 1);
      const std::string archive = temp_folder_ + archive_name;
      const std::string installed = program_folder + Slashed(current_unpack_name_);

      bool ok = true;
      // Refuses archive names that would not stay a plain file in the temporary folder and unpack
      // names IsContainedName refuses, such as "../e".
      if (archive_name.empty() || archive_name == "." || archive_name == ".." ||
          !IsContainedName(current_unpack_name_)) {
        platform::debug_printf("the entry \"%s\" -> \"%s\" leaves its folder!\r\n",
                               archive_name.c_str(), current_unpack_name_.c_str());
        ok = false;
      } else if (!FileMd5Equals(installed, current_md5_)) {
        // The listed size in KB, e.g. 2048 bytes reports 2.0.
        if (sink_) sink_->OnDownloadStart(current_unpack_name_, float(current_size_) / 1024);
        platform::debug_printf("%s\r\n", url_of_file.c_str());
        ok = wrapper_.Download(url_of_file, archive);
      }
      // The first failing entry ends the whole run and reports false; later entries are not tried.
      if (!ok) {
        platform::debug_printf("Download or decompress a file failed, cancel update!\n");
        if (sink_) sink_->OnUpdateFinished(false);
        return;
      }
      // The pause follows every entry, skipped ones and the last one included.
      platform::Sleep(pause_ms_);
    }
  }
  // A cancel during the last download must not be reported as a finished run.
  if (CancelSeen()) return;
  platform::debug_printf("some file are updated, notify the loader!\n");
  if (sink_) sink_->OnUpdateFinished(true);
}

void OrvoUpdate::OnDecompressError(
    const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info) {
  platform::debug_printf("Decompress %s: %s\r\n", info.first.getFileName().c_str(),
                         info.second.c_str());
  unpack_flag_ = 0;
}

bool OrvoUpdate::CheckUnpacked(const std::vector<std::string>& written) {
  // The file the entry names must carry the entry's digest; a file the package brings under
  // another entry's name must carry that entry's; other files are free.
  const std::string own = CanonicalName(current_unpack_name_);
  // The entry's own file is always checked, even when the package did not write it; then FileMd5
  // finds no file and the check fails.
  std::vector<std::pair<std::string, std::vector<std::string>>> checks{{own, {current_md5_}}};
  for (const std::string& w : written) {
    std::string name = CanonicalName(w);
    auto range = digests_.equal_range(name);
    // Files no list entry names are not checked, e.g. an entry "bin/a.dll" with a package writing
    // "bin/a.dll", "b.dll" (listed) and "readme.txt" checks only the first two.
    if (name == own || range.first == range.second) continue;
    checks.push_back({name, {}});
    for (auto it = range.first; it != range.second; ++it)
      checks.back().second.push_back(it->second);
  }
  bool ok = true;
  for (const auto& c : checks) {
    std::string digest;
    bool present = FileMd5(temp_folder_ + c.first, digest);
    bool match = false;
    for (const std::string& expected : c.second)
      match = match || (present && platform::iequals(digest, expected));
    if (!match) {
      platform::debug_printf("Check %s%s failed: md5 [%s], the list says [%s]\r\n",
                             temp_folder_.c_str(), c.first.c_str(), digest.c_str(),
                             c.second.front().c_str());
      ok = false;
      // The first mismatch decides; the rest are not hashed.
      break;
    }
  }
  if (!ok)
    for (const std::string& w : written) ::unlink((temp_folder_ + w).c_str());
  return ok;
}

bool OrvoUpdate::OnFinish(const std::string& file) {
  std::vector<std::string> written;
  try {
    ArchiveFile archive;
    archive.open(file, std::ios::in | std::ios::binary);
    std::istream in(&archive);
    CheckedDecompress unzip(in, Poco::Path(temp_folder_));
    auto delegate = Poco::delegate(this, &OrvoUpdate::OnDecompressError);
    // The handler is attached only for this decompress call, so errors land in unpack_flag_ of
    // this archive.
    unzip.EError += delegate;
    unzip.decompressAllFiles();
    unzip.EError -= delegate;
    written = unzip.mapping();
    // unpack_flag_ is 0 only after an error: it starts at -1 and each archive leaves it at -1 or
    // 1, so the check runs just for a clean unpack.
    if (unpack_flag_ != 0 && !CheckUnpacked(written)) unpack_flag_ = 0;
  } catch (const Poco::Exception& e) {
    // An exception fails the archive without CheckUnpacked, so nothing written is removed here.
    unpack_flag_ = -1;
    platform::debug_printf("Decompress a zip file error: %s\r\n", e.displayText().c_str());
    return false;
  } catch (const std::exception& e) {
    unpack_flag_ = -1;
    platform::debug_printf("Decompress a zip file error: %s\r\n", e.what());
    return false;
  }
  // 0 here means an unpacker error or a failed check.
  if (unpack_flag_ == 0) {
    unpack_flag_ = -1;
    platform::debug_printf("Decompress %s failed!\r\n", file.c_str());
    return false;
  }
  unpack_flag_ = 1;
  platform::debug_printf("Decompress %s successfully!\r\n", file.c_str());
  // The archive is deleted only after success; a failed delete is logged but the result stays
  // true.
  if (::unlink(file.c_str()) == 0)
    platform::debug_printf("Delete %s successfully!\r\n", file.c_str());
  else
    platform::debug_printf("Delete %s failed for: %u\r\n", file.c_str(), unsigned(errno));
  return true;
}

void OrvoUpdate::OnProgress(int bytes) {
  // A size of 0 (missing or unreadable "size") reports no progress, which also avoids dividing by
  // it.
  if (sink_ == nullptr || current_size_ == 0) return;
  // Process-wide, never reset between files.
  static uint64_t count = 0;
  // The start tick is taken on the first call.
  static uint32_t start_tick = platform::GetTickCount();
  count += uint64_t(bytes > 0 ? bytes : 0);
  // E.g. 512 of 2048 bytes gives 25%; once count reaches the size it stays at 100.
  float percent = count < current_size_ ? float(count) * 100 / float(current_size_) : 100.0f;
  float elapsed = float(platform::GetTickCount() - start_tick) / 1000;
  // KB per second, e.g. 10240 bytes over 2 s gives 5.
  float rate = elapsed > 0 ? float(count) / elapsed / 1024 : 0.0f;
  sink_->OnDownloadProgress(current_unpack_name_, percent, rate);
}

}  // namespace OrvoAutoUpdateCore
