/*
 * Decides whether a published version is newer than the installed one. InstalledVersion reads
 * ProductVersion from OrvoLoader.exe in the program folder. CheckVersion then loads the local
 * configuration, takes the version file's address from it, fetches that file and reads LastVersion
 * and Description, logging each step. CompareVersion compares only major and minor through
 * MajorMinor and treats unparsable text as not newer.
 */
#include "version_check.h"

#include <climits>

#include "module_version.h"
#include "platform/library.h"
#include "platform/log.h"
#include "version_text.h"
#include "xml_document.h"

namespace OrvoAutoUpdate {
namespace {

// The first two pieces as numbers; false when one of them is not a whole decimal number.
bool MajorMinor(const std::string& text, long long out[2]) {
  // Missing pieces stay 0: "" reads as 0.0 and "3" as 3.0.
  out[0] = out[1] = 0;
  int n = 0;
  for (size_t start = 0; start <= text.size() && n < 2;) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    // Empty pieces, as in "3..0", are skipped without counting, so that text reads as 3 and 0.
    if (dot > start) {
      long long v = 0;
      for (size_t i = start; i < dot; ++i) {
        // The bound is checked before multiplying, so a piece fails from 2147483650 up;
        // "99999999999" fails at its tenth digit.
        if (text[i] < '0' || text[i] > '9' || v > INT_MAX / 10) return false;
        v = v * 10 + (text[i] - '0');
      }
      out[n++] = v;
    }
    start = dot + 1;
  }
  return true;
}

}  // namespace

int CompareVersion(const std::string& installed, const std::string& published) {
  long long a[2], b[2];
  // A version that cannot be read on either side logs and gives 0, which CheckVersion reads as not
  // newer.
  if (!MajorMinor(installed, a) || !MajorMinor(published, b)) {
    platform::debug_printf("cannot compare the version \"%s\" with \"%s\"!\r\n", installed.c_str(),
                           published.c_str());
    return 0;
  }
  // 2 for a higher published major, 1 for the same major with a higher minor. An equal or older
  // published version gives 0.
  if (a[0] < b[0]) return 2;
  if (a[0] == b[0] && a[1] < b[1]) return 1;
  return 0;
}

std::string InstalledVersion(const std::string& program_folder) {
  Common::CModuleVersion version;
  version.LoadVersionInfo(program_folder + platform::program_file_name("OrvoLoader.exe"));
  return CLIENT::NormaliseVersionText(version.GetStringValue("ProductVersion"));
}

VersionCheck CheckVersion(const std::string& program_folder, const std::string& config_path) {
  platform::debug_printf("get the version of local module!\r\n");
  const std::string installed = InstalledVersion(program_folder);
  platform::debug_printf("get the latest version from web xml: \r\n");
  platform::debug_printf("firstly, load local xml file: %s\r\n", config_path.c_str());
  VersionCheck check;
  Common::XmlHolder config;
  if (Common::LoadXmlFile(config_path, config)) {
    platform::debug_printf("load local xml file succefully!\r\n");
    const std::string url = Common::GetNodeText(config, "//root//ver_xml_url");
    Common::XmlHolder published;
    if (Common::LoadXmlUrl(published, url)) {
      platform::debug_printf("load web xml file: %s\r\n", url.c_str());
      check.version = Common::GetNodeText(published, "//Update//LastVersion");
      check.description = Common::GetNodeText(published, "//Update//Description");
    }
  }
  // When the configuration or the web file fails to load, `check.version` stays "" and reads as
  // 0.0. No installed version lies below that, so a failed load never counts as newer.
  check.newer = CompareVersion(installed, check.version) != 0;
  return check;
}

}  // namespace OrvoAutoUpdate
