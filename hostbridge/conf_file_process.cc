/*
 * Keeps each configuration file's user copy in line with the built-in default and the install
 * copy, comparing the root "ver" attribute of each. Process sets the current name and both paths
 * under the mutex. It then runs validate_LocalConf and falls back to validate_UserConf when that
 * answers false. Both halves read those members, so calling them directly needs an earlier
 * Process.
 */
#include "conf_file_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "debug_out.h"
#include "maker_hosts.h"
#include "platform/process.h"
#include "platform/shell_folders.h"
#include "xml_document.h"

namespace Conf {

using SESSION::DebugOut;

const char kLoaderConfigDefault[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root ver=\"3.0.0.3\">\n"
    "    <udp_server>\n"
    "        <ip>127.0.0.1</ip>\n"
    "        <port>7788</port>\n"
    "    </udp_server>\n"
    "    <client>\n"
    "        <live>\n"
    "            <id>13938720285497144076</id>\n"
    "            <exe>OrvoSWFC.exe</exe>\n"
    "            <swf>tv</swf>\n"
    "            <follow>true</follow>\n"
    "        </live>\n"
    "        <va>\n"
    "            <id>8359794128141817024</id>\n"
    "            <exe>OrvoVAClient.exe</exe>\n"
    "            <swf></swf>\n"
    "            <follow>false</follow>\n"
    "        </va>\n"
    "        <update>\n"
    "            <id>11467716546798679990</id>\n"
    "            <exe>OrvoAutoUpdate.exe</exe>\n"
    "            <swf></swf>\n"
    "            <follow>true</follow>\n"
    "        </update>\n"
    "    </client>\n"
    "</root>\n";

const char kOrvoConfigDefault[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root ver=\"3.0.0.3\">\n"
    "    <web_xml_url>" ORVO_DOWNLOAD_SERVER
    "/orvolive/current/update3/installfiles/web_update.xml</web_xml_url>\n"
    "    <ver_xml_url>" ORVO_DOWNLOAD_SERVER "/orvolive/current/update3/version.xml</ver_xml_url>\n"
    "    <stats_xml_url>" ORVO_STATS_SERVER "/?</stats_xml_url>\n"
    "</root>\n";

const char kOrvoSwfcDefault[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root ver=\"3.0.0.3\">\n"
    "    <tv>\n"
    "        <swf>tv.swf</swf>\n"
    "        <caption>奥沃网络电视</caption>\n"
    "        <videolist>\n"
    "            <zip>" ORVO_CLIENT_APP_SERVER "/client/xml_zip/initial.zip</zip>\n"
    "            <ver>" ORVO_CLIENT_APP_SERVER "/client/xml_zip/version.xml</ver>\n"
    "            <stats_base_url>" ORVO_STATS_SERVER "/?</stats_base_url>\n"
    "        </videolist>\n"
    "    </tv>\n"
    "</root>\n";

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing or unparsable file gives an empty document and therefore an empty version string.
std::string FileVersion(const std::string& path) {
  Common::XmlHolder holder;
  Common::LoadXmlFile(path, holder);
  return Common::GetRootVersion(holder);
}

// A copy never overwrites: the target is created exclusively. A copy that fails half way is
// removed again.
bool CopyFileNoOverwrite(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  // O_EXCL makes this open fail when the target already exists, so callers delete an outdated user
  // copy first.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    // A read interrupted by a signal is retried; any other error ends the copy as failed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // Writes may be partial, so this loop continues from done until the whole chunk is out. A
    // zero-byte write counts as failure so the loop cannot spin forever.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  close(in);
  // A close error on the target also fails the copy, since buffered data may not reach the file
  // until then.
  ok = close(out) == 0 && ok;
  // Removing the target is only reached after the exclusive create succeeded, so the file removed
  // is the one this call made.
  if (!ok) unlink(to.c_str());
  return ok;
}

}  // namespace

namespace {

std::string InstallFolder() {
  std::string folder = platform::program_file_folder();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string UserFolder() {
  std::string appdata = platform::app_data_folder();
  platform::create_folders(platform::join_path(appdata, "\\Orvo"));
  std::string user = platform::join_path(appdata, "\\Orvo\\Client\\");
  platform::create_folders(user);
  return user;
}

}  // namespace

ConfFileProcess& ConfFileProcess::Instance() {
  // Destroyed with the library (at unload, or when the process ends).
  static ConfFileProcess instance(InstallFolder(), UserFolder());
  return instance;
}

ConfFileProcess::ConfFileProcess(std::string install_folder, std::string user_folder)
    : install_folder_(std::move(install_folder)), user_folder_(std::move(user_folder)) {
  defaults_["loader_config.xml"] = kLoaderConfigDefault;
  defaults_["OrvoConfig.xml"] = kOrvoConfigDefault;
  defaults_["OrvoSWFC.xml"] = kOrvoSwfcDefault;
}

std::string ConfFileProcess::Process(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  DebugOut("Conf::ConfFileProcess::Process().");
  // DefaultVersion and both validate halves read these three members, so they are set before
  // either half runs.
  current_ = name;
  user_path_ = user_folder_ + name;
  install_path_ = install_folder_ + name;
  DebugOut(user_path_);
  DebugOut(install_path_);
  if (!validate_LocalConf()) validate_UserConf();
  return user_path_;
}

std::string ConfFileProcess::DefaultVersion() {
  Common::XmlHolder holder;
  // An unknown name makes operator[] insert an empty default, which yields an empty version. A
  // default that parses is also written to myData.xml in the current folder, as LoadXmlText does.
  Common::LoadXmlText(holder, defaults_[current_]);
  return Common::GetRootVersion(holder);
}

bool ConfFileProcess::validate_LocalConf() {
  DebugOut("ConfFileProcess::validate_LocalConf()");
  DebugOut(install_path_);
  DebugOut(user_path_);
  if (!Exists(install_path_)) {
    DebugOut("安装目录中的配置文件不存在!");
    return false;
  }
  DebugOut("安装目录中的配置文件存在");
  std::string default_ver = DefaultVersion();
  std::string local_ver = FileVersion(install_path_);
  // An install copy of another version is ignored, leaving the built-in default to decide in
  // validate_UserConf.
  if (default_ver != local_ver) {
    DebugOut("安装目录中的配置文件版本与程序版本不一致!");
    return false;
  }
  DebugOut("安装目录中的配置文件版本与程序版本一致");
  // With a matching install copy, the user copy is created from it when missing and replaced when
  // its version differs. A user copy of the same version is kept as it is.
  if (!Exists(user_path_)) {
    CopyFileNoOverwrite(install_path_, user_path_);
  } else if (FileVersion(user_path_) != local_ver) {
    DebugOut("ConfFileProcess::validate_LocalConf() sLocalVer != sUserVer");
    // Deleted first because CopyFileNoOverwrite refuses an existing target.
    unlink(user_path_.c_str());
    CopyFileNoOverwrite(install_path_, user_path_);
  }
  return true;
}

void ConfFileProcess::validate_UserConf() {
  DebugOut("ConfFileProcess::validate_UserConf()");
  if (!Exists(user_path_)) {
    DebugOut("用户目录中的配置文件不存在!");
    Common::XmlHolder holder;
    Common::LoadXmlText(holder, defaults_[current_]);
    // LoadXmlText always sets holder.doc, so this dereference has a document even when the default
    // did not parse.
    Common::SaveXmlFile(user_path_, *holder.doc);
    return;
  }
  DebugOut("用户目录中的配置文件存在");
  std::string user_ver = FileVersion(user_path_);
  Common::XmlHolder holder;
  Common::LoadXmlText(holder, defaults_[current_]);
  // A user copy whose version differs from the built-in one is replaced by the default; one with
  // the same version is left untouched.
  if (user_ver != Common::GetRootVersion(holder)) {
    unlink(user_path_.c_str());
    Common::SaveXmlFile(user_path_, *holder.doc);
  }
}

}  // namespace Conf
