/*
 * Decides whether the published product version is newer than the running program's, comparing
 * major and then minor. LocalVersion reads the version resource of the program file.
 * PublishedVersion follows the config's ver_xml_url to the update document. CheckUpdate feeds both
 * texts through ParseVersion and turns a VersionError into Error, and NeedUpdate and
 * StartAutoUpdate both build on CheckUpdate, the latter adding the message boxes and the updater
 * start.
 */
#include "update_check.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "conf_file_process.h"
#include "debug_out.h"
#include "loader.h"
#include "module_version.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "xml_document.h"

namespace CLIENT {

using SESSION::DebugOut;

namespace {

const char kTitle[] = "奥沃网络电视";

int32_t ParsePiece(const std::string& piece) {
  size_t i = 0;
  // Pieces from ParseVersion are never empty, so piece[0] exists. One leading sign is allowed, so
  // "+7" gives 7, while "-" alone or "1a" throws.
  if (piece[0] == '+' || piece[0] == '-') i = 1;
  if (i == piece.size()) throw VersionError("not a number: \"" + piece + "\"");
  for (size_t k = i; k < piece.size(); ++k)
    if (piece[k] < '0' || piece[k] > '9') throw VersionError("not a number: \"" + piece + "\"");
  errno = 0;
  long long v = strtoll(piece.c_str(), nullptr, 10);
  // The digit check leaves only the range to test: "2147483648" passes it but exceeds INT32_MAX
  // and throws.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    throw VersionError("out of range: \"" + piece + "\"");
  return int32_t(v);
}

std::string LocalVersion() {
  Common::CModuleVersion version;
  version.LoadVersionInfo(platform::program_file_path());
  return NormaliseVersionText(version.GetStringValue());
}

std::string PublishedVersion() {
  std::string path = Conf::ConfFileProcess::Instance().Process("OrvoConfig.xml");
  Common::XmlHolder config;
  // A missing config or update document yields an empty text, which ParseVersion reads as (0, 0).
  if (!Common::LoadXmlFile(path, config)) return std::string();
  std::string url = Common::GetNodeText(config, "//root//ver_xml_url");
  Common::XmlHolder doc;
  if (!Common::LoadXmlUrl(doc, url)) return std::string();
  return Common::GetNodeText(doc, "//Update//LastVersion");
}

}  // namespace

std::pair<int32_t, int32_t> ParseVersion(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // Collects at most three non-empty pieces: "1..2.3.4" gives "1", "2" and "3", so the result is
  // (1, 2). An empty text gives no pieces and (0, 0).
  while (start <= text.size() && pieces.size() < 3) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    if (dot > start) pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  int32_t numbers[3] = {0, 0, 0};
  for (size_t i = 0; i < pieces.size(); ++i) numbers[i] = ParsePiece(pieces[i]);
  return {numbers[0], numbers[1]};
}

bool IsNewerVersion(const std::string& published, const std::string& local) {
  std::pair<int32_t, int32_t> p = ParseVersion(published);
  std::pair<int32_t, int32_t> l = ParseVersion(local);
  return p.first > l.first || (p.first == l.first && p.second > l.second);
}

Loader::UpdateAnswer Loader::CheckUpdate() {
  // Both texts are fetched outside the try, so only VersionError becomes Error; anything else they
  // throw reaches the caller.
  std::string local = LocalVersion();
  std::string published = PublishedVersion();
  try {
    return IsNewerVersion(published, local) ? UpdateAnswer::Newer : UpdateAnswer::NotNewer;
  } catch (const VersionError& e) {
    // A malformed text from the update server must not stop the rest of Init.
    DebugOut("update check: cannot compare the published version \"" + published +
             "\" with the local version \"" + local + "\": " + e.what());
    return UpdateAnswer::Error;
  }
}

bool Loader::NeedUpdate() { return CheckUpdate() == UpdateAnswer::Newer; }

void Loader::StartAutoUpdate() {
  try {
    UpdateAnswer answer = CheckUpdate();
    if (answer == UpdateAnswer::Error) return;
    if (answer == UpdateAnswer::NotNewer) {
      platform::MessageBox("当前已经是最新版本,无须更新!", kTitle, platform::MB_OK);
      return;
    }
    if (IsRunning("update")) return;  // the updater already runs
    if (platform::MessageBox("立刻下载更新文件?", kTitle, platform::MB_YESNO) == platform::IDYES)
      start_process("update");
  } catch (...) {
    // Nothing escapes an export.
  }
}

void Loader::ConfirmAutoUpdate(const std::string& path) {
  Fini();
  platform::ShellExecuteResult r = platform::ShellExecute(path);
  // A result of 32 or less counts as a failed start, and the pid handle is passed to reaper_
  // either way.
  if (r.result <= 32) DebugOut("启动InstallPack.exe进程失败！");
  reaper_.Add(r.pidfd);
}

}  // namespace CLIENT
