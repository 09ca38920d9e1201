/*
 * Tests the cache folder choice against real folders in a fresh temp directory per case. Each
 * table row sets up an ini text, a volume list and whether home exists, then checks both the
 * returned folder and what the settings file holds afterwards. A second test checks the permission
 * bits of a folder made by create_cache_folder and that a second creation of the same path reports
 * false.
 */
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache_folder.h"
#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;
using platform::FixedVolume;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/vaclient-test-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ini_value(const std::string& ini) {
  return platform::GetPrivateProfileString("PATH", "OrvoP2SP_path", "<none>", ini);
}

TEST(CacheFolder, ChoiceTable) {
  struct Case {
    const char* name;
    // Set-up in the case's temp folder `t`: returns the ini text (nullopt: no ini file).
    std::function<std::optional<std::string>(const TempDir& t)> setup;
    std::function<std::vector<FixedVolume>(const TempDir& t)> volumes;
    bool home_exists;
    std::function<std::optional<std::string>(const TempDir& t)> want;
    // What the ini holds afterwards ("<none>": nothing written).
    std::function<std::string(const TempDir& t)> want_ini;
  };
  // vol2 has more free bytes (200 against 100), so every case that falls through to the volumes
  // expects vol2/OrvoP2SP.
  auto two_volumes = [](const TempDir& t) {
    fs::create_directories(t / "vol1");
    fs::create_directories(t / "vol2");
    return std::vector<FixedVolume>{{t / "vol1", 100}, {t / "vol2", 200}};
  };
  // The junk case passes its length (22) so the NULs stay in the text; with no [PATH] section the
  // value is empty and the volumes decide. In the last two cases mkdir of missing/vol/OrvoP2SP
  // fails because its parent does not exist; with home present the fallback is made but nothing is
  // written, and without home even the fallback fails.
  const Case cases[] = {
      {"ini names an existing directory",
       [](const TempDir& t) {
         fs::create_directories(t / "mine");
         return "[PATH]\nOrvoP2SP_path=" + (t / "mine") + "\n";
       },
       two_volumes, true, [](const TempDir& t) { return t / "mine"; },
       [](const TempDir& t) { return t / "mine"; }},
      {"ini with CR LF line ends",
       [](const TempDir& t) {
         fs::create_directories(t / "mine");
         // CR LF ends must still give the bare path; the ini is written in binary below so the CR
         // bytes reach the reader.
         return "[PATH]\r\nOrvoP2SP_path=" + (t / "mine") + "\r\n";
       },
       two_volumes, true, [](const TempDir& t) { return t / "mine"; },
       [](const TempDir& t) { return t / "mine"; }},
      {"ini names a missing directory: the most-free volume",
       [](const TempDir& t) { return "[PATH]\nOrvoP2SP_path=" + (t / "gone") + "\n"; },
       two_volumes, true, [](const TempDir& t) { return t / "vol2/OrvoP2SP"; },
       [](const TempDir& t) { return t / "vol2/OrvoP2SP"; }},
      {"ini names a regular file",
       [](const TempDir& t) {
         // The file exists but is not a directory, so the value is dropped.
         std::ofstream(t / "file") << "x";
         return "[PATH]\nOrvoP2SP_path=" + (t / "file") + "\n";
       },
       two_volumes, true, [](const TempDir& t) { return t / "vol2/OrvoP2SP"; },
       [](const TempDir& t) { return t / "vol2/OrvoP2SP"; }},
      {"ini value over 259 bytes",
       [](const TempDir& t) {
         // Each segment adds 27 bytes until the path passes 260, so the value is over kMaxIniPath
         // (259) and is refused although the directory is really created.
         std::string deep = t / "d";
         while (deep.size() <= 260) deep += "/abcdefghijklmnopqrstuvwxyz";
         fs::create_directories(deep);
         return "[PATH]\nOrvoP2SP_path=" + deep + "\n";
       },
       two_volumes, true, [](const TempDir& t) { return t / "vol2/OrvoP2SP"; },
       [](const TempDir& t) { return t / "vol2/OrvoP2SP"; }},
      {"junk ini: NULs, no section",
       [](const TempDir&) { return std::string("\0\0OrvoP2SP_path=/etc\n\x01", 22); },
       two_volumes, true, [](const TempDir& t) { return t / "vol2/OrvoP2SP"; },
       [](const TempDir& t) { return t / "vol2/OrvoP2SP"; }},
      {"tie on free bytes: the first wins", [](const TempDir&) { return std::nullopt; },
       [](const TempDir& t) {
         fs::create_directories(t / "a");
         fs::create_directories(t / "b");
         // Equal free bytes: only a strictly larger count replaces the first, so a wins.
         return std::vector<FixedVolume>{{t / "a", 7}, {t / "b", 7}};
       },
       true, [](const TempDir& t) { return t / "a/OrvoP2SP"; },
       [](const TempDir& t) { return t / "a/OrvoP2SP"; }},
      {"no volumes: home, written", [](const TempDir&) { return std::nullopt; },
       [](const TempDir&) { return std::vector<FixedVolume>{}; }, true,
       [](const TempDir& t) { return t / "home/OrvoP2SP"; },
       [](const TempDir& t) { return t / "home/OrvoP2SP"; }},
      {"candidate not creatable: home, not written", [](const TempDir&) { return std::nullopt; },
       [](const TempDir& t) { return std::vector<FixedVolume>{{t / "missing/vol", 9}}; }, true,
       [](const TempDir& t) { return t / "home/OrvoP2SP"; },
       [](const TempDir&) { return std::string("<none>"); }},
      {"both fail", [](const TempDir&) { return std::nullopt; },
       [](const TempDir& t) { return std::vector<FixedVolume>{{t / "missing/vol", 9}}; }, false,
       [](const TempDir&) { return std::nullopt; },
       [](const TempDir&) { return std::string("<none>"); }},
  };
  for (const Case& c : cases) {
    TempDir t;
    // Home is made only when the case asks, so "both fail" can make the fallback's mkdir fail as
    // well.
    if (c.home_exists) fs::create_directories(t / "home");
    std::optional<std::string> ini = c.setup(t);
    if (ini) std::ofstream(t / "Orvo.ini", std::ios::binary) << *ini;
    vaclient::CacheFolderPlace place;
    place.ini_path = t / "Orvo.ini";
    place.home = t / "home";
    auto volumes = c.volumes(t);
    // The list is built once, creating its folders before the call, and the lambda returns copies
    // of it.
    place.volumes = [volumes] { return volumes; };
    EXPECT_EQ(vaclient::choose_cache_folder(place), c.want(t)) << c.name;
    EXPECT_EQ(ini_value(place.ini_path), c.want_ini(t)) << c.name;
  }
}

TEST(CacheFolder, CreatedFolderIsOwnerOnly) {
  TempDir t;
  fs::create_directories(t / "x");
  ASSERT_TRUE(vaclient::create_cache_folder(t / "x/c"));
  struct stat st;
  ASSERT_EQ(stat((t / "x/c").c_str(), &st), 0);
  // Only the permission bits are compared; a umask can clear bits of 0700 but never add group or
  // other access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder was not created by this call.
  EXPECT_FALSE(vaclient::create_cache_folder(t / "x/c"));
}

}  // namespace
