/*
 * Checks InstallerTarget and OfferUpdate. OfferUpdate moves InstallPack.exe from the temporary
 * folder to setup.exe one level up, then sends one status record through the session. Table covers
 * all nine source and target combinations in fresh folders. Its vouch function accepts only the
 * name InstallPack.exe with the digest of kInstaller. It then checks the sent record, the exact
 * log lines, the files left behind and the mode of a copied installer.
 */
#include "installer_offer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fake_session.h"
#include "shared/md5.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using update_test::DebugLog;
using update_test::read_file;
using update_test::write_file;

// The lower-case MD5 hex of this content is the only digest vouch accepts, so any changed copy
// fails the check.
const std::string kInstaller = "#!/bin/sh\necho installer\n";

TEST(InstallerOffer, Target) {
  // The target is setup.exe in the parent of the temporary folder. A trailing slash makes no
  // difference, and a folder right under the root gives /setup.exe.
  EXPECT_EQ(OrvoAutoUpdate::InstallerTarget("/d/Orvo/Temp"), "/d/Orvo/setup.exe");
  EXPECT_EQ(OrvoAutoUpdate::InstallerTarget("/d/Orvo/Temp/"), "/d/Orvo/setup.exe");
  EXPECT_EQ(OrvoAutoUpdate::InstallerTarget("/Temp"), "/setup.exe");
}

// Source {made in this run, absent, one no list entry vouches for} x target {absent, stale, a
// non-empty folder the copy cannot replace}.
TEST(InstallerOffer, Table) {
  enum Source { kChecked, kAbsent, kUnvouched };
  enum Target { kNone, kStale, kFolder };
  for (Source source : {kChecked, kAbsent, kUnvouched}) {
    for (Target target : {kNone, kStale, kFolder}) {
      SCOPED_TRACE(std::to_string(source) + " " + std::to_string(target));
      update_test::temp_folder work;
      const std::string temp = work.path() + "/Orvo/Temp";
      const std::string src = temp + "/InstallPack.exe";
      const std::string dst = work.path() + "/Orvo/setup.exe";
      fs::create_directories(temp);
      // The unvouched source differs by one appended line, so its digest no longer equals good.
      const std::string content = source == kUnvouched ? kInstaller + "# changed\n" : kInstaller;
      if (source != kAbsent) write_file(src, content);
      if (target == kStale) write_file(dst, "stale");
      if (target == kFolder) {
        fs::create_directories(dst);
        write_file(dst + "/inside", "x");
      }
      const std::string good = orvo::md5_hex_lower(kInstaller.data(), kInstaller.size());
      auto vouch = [&](const std::string& name, const std::string& digest) {
        return name == "InstallPack.exe" && digest == good;
      };
      update_test::FakeSession session;
      DebugLog log;
      OrvoAutoUpdate::VersionCheck check{true, "3.1", "\xE6\x96\xB0"};  // 新
      // The folder is passed with a trailing slash, yet the paths in the expected log lines have
      // single slashes.
      OrvoAutoUpdate::OfferUpdate(&session, check, temp + "/", vouch);

      // A copy happens only from a vouched source to a place that is absent or holds a plain file.
      // A non-empty folder there blocks it.
      const bool made = source == kChecked && target != kFolder;
      auto offers = session.offers();
      ASSERT_EQ(offers.size(), 1u);
      EXPECT_TRUE(offers[0].record.mandatory);
      EXPECT_EQ(offers[0].record.version, "3.1");
      EXPECT_EQ(offers[0].record.description, "\xD0\xC2");  // GBK
      // The target whatever this run did: what sits there passed the same check when it came.
      EXPECT_EQ(offers[0].record.exe_name, dst);

      std::vector<std::string> lines;
      if (source == kUnvouched) {
        const std::string digest = orvo::md5_hex_lower(content.data(), content.size());
        lines.push_back("the installer " + src + " [" + digest +
                        "] is not the one the list names, not copied!\r\n");
      } else {
        // The error code shown in the copy line: ENOENT with no source, EISDIR when the target is
        // a folder, and 0 otherwise.
        int error = source == kAbsent ? ENOENT : (target == kFolder ? EISDIR : 0);
        // The old target is removed first only when the source is vouched. For a folder that
        // removal fails and its code is logged.
        if (target == kStale && source == kChecked)
          lines.push_back("Delete new_installpack successfully!\r\n");
        if (target == kFolder && source == kChecked)
          lines.push_back("Delete new_installpack failed for: 21\r\n");
        // Only a successful copy logs this second deletion, and the source is gone afterwards, as
        // checked below.
        if (made) lines.push_back("Delete old_installpack successfully!\r\n");
        lines.push_back("CopyFile from: " + src + "\r\nTo: " + dst +
                        "\r\nres: " + (error ? "failed!" : "successfully!") +
                        " (GetLastError: " + std::to_string(error) + ")\r\n");
      }
      lines.push_back(
          "mandatory: [true] version: [3.1] description: \r\n[\xE6\x96\xB0]\r\nexe_name: [" + dst +
          "]\r\n");
      lines.push_back("Finished send xml package, but don't know whether succeffully!\r\n");
      EXPECT_EQ(log.messages(), lines);

      if (made) {
        EXPECT_EQ(read_file(dst), kInstaller);
        struct stat st;
        ASSERT_EQ(stat(dst.c_str(), &st), 0);
        // The copied installer gets mode 0700: read, write and execute for the owner only.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(fs::exists(src));
      } else {
        EXPECT_EQ(fs::exists(src), source != kAbsent);
        const std::string left = target == kStale    ? read_file(dst)
                                 : target == kFolder ? read_file(dst + "/inside")
                                                     : std::string(fs::exists(dst) ? "?" : "");
        EXPECT_EQ(left, target == kStale ? "stale" : target == kFolder ? "x" : "");
      }
      // Nothing half-copied is left beside the target.
      size_t files = 0;
      for (const auto& e : fs::directory_iterator(work.path() + "/Orvo"))
        files += e.path().filename() != "Temp";
      // Beside Temp there is either the target or nothing. Nothing remains only when no target
      // existed and no copy was made.
      EXPECT_EQ(files, target == kNone && !made ? 0u : 1u);
    }
  }
}

}  // namespace
