/*
 * Moves the downloaded installer next to the temporary folder and offers the update to the bridge.
 * PrepareInstaller checks the installer's digest with the vouch callback. It then removes any
 * earlier target, copies the file through a temporary file that is renamed into place, and deletes
 * the source. OfferUpdate converts the version texts and path to GBK and sends them through the
 * session, logging any exception instead of passing it on.
 */
#include "installer_offer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "platform/log.h"
#include "platform/text.h"
#include "update_xml.h"

namespace OrvoAutoUpdate {
namespace {

// Copies `from` to a new file beside `to`, then renames it over `to`: no half-written installer
// is ever found at `to`. 0, or the errno of what failed.
int CopyThroughTemporary(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::string temp = to + ".XXXXXX";
  // mkstemp replaces the XXXXXX in place, so it needs the writable buffer of temp.
  int out = ::mkstemp(temp.data());
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  // The mode is set before any data is written.
  int error = ::fchmod(out, 0700) == 0 ? 0 : errno;
  char buffer[65536];
  while (error == 0) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // Reads interrupted by a signal are retried; any other error stops the copy.
      if (errno != EINTR) error = errno;
      continue;
    }
    // Loops over short writes until the whole buffer is written or an error occurs.
    for (ssize_t done = 0; error == 0 && done < n;) {
      ssize_t w = ::write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno != EINTR) error = errno;
      if (w > 0) done += w;
    }
  }
  ::close(in);
  // A failing close is reported too, because write-back errors can appear only there.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), to.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat means a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string InstallerTarget(const std::string& temp_folder) {
  std::string folder = temp_folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  return (slash == std::string::npos ? std::string() : folder.substr(0, slash)) + "/setup.exe";
}

std::string PrepareInstaller(const std::string& temp_folder, const Vouch& vouched) {
  std::string folder = temp_folder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  const std::string source = folder + "InstallPack.exe";
  const std::string target = InstallerTarget(temp_folder);
  std::string digest;
  // The copy is refused only when a digest was computed and the list does not vouch for it. If
  // hashing fails, for example because there is no source, the code goes on and the copy fails
  // when it tries to open the file.
  if (OrvoAutoUpdateCore::FileMd5(source, digest) &&
      !(vouched && vouched("InstallPack.exe", digest))) {
    platform::debug_printf("the installer %s [%s] is not the one the list names, not copied!\r\n",
                           source.c_str(), digest.c_str());
    return target;
  }
  // The old target is removed only when a new source is present.
  if (Exists(source) && Exists(target)) {
    if (::unlink(target.c_str()) == 0)
      platform::debug_printf("Delete new_installpack successfully!\r\n");
    else
      platform::debug_printf("Delete new_installpack failed for: %u\r\n", unsigned(errno));
  }
  int error = CopyThroughTemporary(source, target);
  if (error == 0) {
    // The source is deleted only after the rename succeeded.
    if (::unlink(source.c_str()) == 0)
      platform::debug_printf("Delete old_installpack successfully!\r\n");
    else
      platform::debug_printf("Delete old_installpack failed for: %u\r\n", unsigned(errno));
  }
  platform::debug_printf("CopyFile from: %s\r\nTo: %s\r\nres: %s (GetLastError: %d)\r\n",
                         source.c_str(), target.c_str(), error == 0 ? "successfully!" : "failed!",
                         error);
  return target;
}

void OfferUpdate(I_Udp_Server* session, const VersionCheck& check, const std::string& temp_folder,
                 const Vouch& vouched) {
  try {
    const std::string exe = PrepareInstaller(temp_folder, vouched);
    AutoUpdateStatusRecord record{check.newer, platform::utf8_to_gbk(check.version),
                                  platform::utf8_to_gbk(check.description),
                                  platform::utf8_to_gbk(exe)};
    platform::debug_printf(
        "mandatory: [%s] version: [%s] description: \r\n[%s]\r\nexe_name: [%s]\r\n",
        check.newer ? "true" : "false", check.version.c_str(), check.description.c_str(),
        exe.c_str());
    // With no session, the offer is only logged.
    if (session) session->SendAutoUpdateStatus(&record);
    platform::debug_printf("Finished send xml package, but don't know whether succeffully!\r\n");
  } catch (const std::exception& e) {
    platform::debug_printf("%s\r\n", e.what());
  }
}

}  // namespace OrvoAutoUpdate
