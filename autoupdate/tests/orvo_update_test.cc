/*
 * Tests the OrvoUpdate engine on its own. Each test builds a package site from JSON entries with
 * make_site, runs one StartUpdate to its end over the given list paths, and checks several
 * results: the requests the server logged, the events Sink recorded, the temporary folder and the
 * log. The entries' "installed" field sets up the program folder as old, absent or a directory, or
 * leaves it matching. Only differing entries are fetched, unpacked into the temporary folder and
 * checked there. Cases cover fetch order, digests, damaged or lying packages, lists that do not
 * load, cancellation, odd size fields and names that would leave their folders.
 */
#include "orvo_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "scoped_env.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using OrvoAutoUpdateCore::OrvoUpdate;
using update_test::DebugLog;
using update_test::read_file;
using update_test::write_file;

// List paths in the order the engine walks them. Packages are fetched in this order, not in the
// order the site lists its entries.
const std::vector<std::string> kLists = {"/root/client/common", "/root/client/orvolive/filelist",
                                         "/root/client/va/filelist"};

// Records start and finish events in order and counts progress calls. The on_start and on_progress
// hooks let a test act mid-run, for example by calling Cancel.
struct Sink : OrvoAutoUpdateCore::OrvoUpdateEvent {
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_start, on_progress;
  int progress = 0;

  void OnDownloadStart(const std::string& name, float) override {
    events.push_back("start " + name);
    if (on_start) on_start(name);
  }
  void OnDownloadProgress(const std::string& name, float, float) override {
    ++progress;
    if (on_progress) on_progress(name);
  }
  void OnUpdateFinished(bool ok) override {
    events.push_back(ok ? "finished true" : "finished false");
  }
};

// Every file below a folder with its content: a folder that must not change.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    out[it->path().string()] = it->is_regular_file() ? read_file(it->path().string()) : "<dir>";
  return out;
}

class Engine : public ::testing::Test {
 protected:
  // program_ and temp_ keep a trailing slash, because the expected log lines and file checks below
  // are built as folder + name.
  void SetUp() override {
    site_ = work_.path() + "/site";
    program_ = work_.path() + "/program/";
    temp_ = work_.path() + "/common/Orvo/Temp/";
    for (const std::string& d : {site_, program_, temp_}) fs::create_directories(d);
    server_ = update_test::start_site_server(site_);
    ASSERT_NE(server_.port, 0);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_.port) + "/"; }

  // A site of these entries (JSON objects of make_site.py), with further layout members.
  void Site(const std::string& entries, const std::string& more = "") {
    ASSERT_TRUE(update_test::make_site(
        work_.path(), "{\"site\": \"" + site_ + "\", \"program\": \"" + program_ +
                          "\", \"base_url\": \"" + Base() + "\", \"entries\": [" + entries + "]" +
                          more + "}"));
  }

  // One run to its end; the package requests it made.
  std::vector<std::string> Run(const std::vector<std::string>& lists = kLists,
                               const std::string& list = "web_update.xml") {
    size_t before = update_test::requests(server_).size();
    {
      OrvoUpdate engine(&sink_, 10);
      engine_ = &engine;
      engine.StartUpdate(Base() + list, lists, temp_, program_);
    }
    engine_ = nullptr;
    auto all = update_test::requests(server_);
    std::vector<std::string> packages;
    // Only requests made after this run began, and not for the list itself, count as package
    // requests.
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].find(list) == std::string::npos) packages.push_back(all[i]);
    return packages;
  }

  std::string Temp(const std::string& name) const { return read_file(temp_ + name); }
  // An empty temporary folder and no events, for the next case.
  void Fresh() {
    fs::remove_all(temp_);
    fs::create_directories(temp_);
    sink_.events.clear();
  }

  update_test::temp_folder work_;
  ScopedEnv appdata_{"ORVO_APPDATA", (work_.path() + "/appdata").c_str()};
  std::string site_, program_, temp_;
  update_test::fixture_server server_;
  Sink sink_;
  OrvoUpdate* engine_ = nullptr;
};

// Entries with no installed field match the program folder, so nothing is fetched. The run still
// finishes true and logs the loader notice.
TEST_F(Engine, AllCurrent) {
  Site(R"({"list": "common", "path": "pkg", "name": "a.zip", "unzip_name": "a.dll", "content": "A"},
          {"list": "va", "path": "pkg", "name": "b.zip", "unzip_name": "sub\\b.dll", "content": "B"})");
  DebugLog log;
  EXPECT_TRUE(Run().empty());
  EXPECT_EQ(sink_.events, std::vector<std::string>{"finished true"});
  EXPECT_EQ(log.count("some file are updated, notify the loader!\n"), 1u);
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(Engine, FetchesWhatDiffersInListOrder) {
  Site(
      R"({"list": "va", "path": "", "name": "v.zip", "unzip_name": "v.dll", "content": "V", "installed": "old"},
          {"list": "common", "path": "pkg\\core", "name": "a.zip?v=2", "unzip_name": "a.dll", "content": "A", "installed": "old",
           "extra": [["notes/readme.txt", "free"]]},
          {"list": "common", "path": "./", "name": "same.zip", "unzip_name": "same.dll", "content": "S"},
          {"list": "orvolive", "path": "live", "name": "n.zip", "unzip_name": "new.dll", "content": "N", "installed": "absent"},
          {"list": "orvolive", "path": "live", "name": "x.zip", "unzip_name": "sub\\x.dat", "content": "X", "installed": "absent"},
          {"list": "orvolive", "path": "live", "name": "d.zip", "unzip_name": "dir.dll", "content": "D", "installed": "directory"})");
  std::vector<std::string> lists = kLists;
  // A list path the site lacks is passed over without ending the run.
  lists.insert(lists.begin() + 1, "/root/client/missing/filelist");
  DebugLog log;
  // Only differing entries are fetched, in list order and then entry order. Backslashes in a path
  // become slashes and an empty path gives the bare name. The query of a.zip?v=2 is left out of
  // the request but kept in the logged URL and the local archive name.
  EXPECT_EQ(Run(lists),
            (std::vector<std::string>{"GET /pkg/core/a.zip HTTP/1.1", "GET /live/n.zip HTTP/1.1",
                                      "GET /live/x.zip HTTP/1.1", "GET /live/d.zip HTTP/1.1",
                                      "GET /v.zip HTTP/1.1"}));
  EXPECT_EQ(sink_.events,
            (std::vector<std::string>{"start a.dll", "start new.dll", "start sub\\x.dat",
                                      "start dir.dll", "start v.dll", "finished true"}));
  EXPECT_EQ(Temp("a.dll"), "A");
  EXPECT_EQ(Temp("notes/readme.txt"), "free");  // no entry names it
  EXPECT_EQ(Temp("new.dll"), "N");
  EXPECT_EQ(Temp("sub/x.dat"), "X");
  EXPECT_EQ(Temp("dir.dll"), "D");
  EXPECT_EQ(Temp("v.dll"), "V");
  // Every archive is deleted once it has been unpacked.
  for (const char* archive : {"a.zip?v=2", "n.zip", "x.zip", "d.zip", "v.zip"})
    EXPECT_FALSE(fs::exists(temp_ + archive)) << archive;
  EXPECT_EQ(log.count("Delete " + temp_ + "a.zip?v=2 successfully!\r\n"), 1u);
  EXPECT_EQ(log.count(Base() + "pkg/core/a.zip?v=2\r\n"), 1u);
  // The installed files stay as they were.
  EXPECT_EQ(read_file(program_ + "a.dll"), "A (old)");
  EXPECT_FALSE(fs::exists(program_ + "new.dll"));
}

// An upper-case digest leads to a fetch on every run, even after the first run has already
// unpacked the same content.
TEST_F(Engine, UpperCaseDigestIsFetchedEveryRun) {
  Site(
      R"({"list": "common", "path": "", "name": "a.zip", "unzip_name": "a.dll", "content": "A", "md5": "upper"})");
  EXPECT_EQ(Run().size(), 1u);
  EXPECT_EQ(Run().size(), 1u);
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"start a.dll", "finished true", "start a.dll",
                                                    "finished true"}));
  EXPECT_EQ(Temp("a.dll"), "A");
}

TEST_F(Engine, PackagesThatDoNotUnpack) {
  // A changed byte, half an archive, an empty 404 and an HTML 404.
  for (const char* damage : {R"("damage": "flip")", R"("damage": "truncate")",
                             R"("damage": "gone")", R"("path": "notfound")"}) {
    SCOPED_TRACE(damage);
    Fresh();
    Site(
        std::string(
            R"({"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content_size": 5000, "installed": "old", )") +
        damage +
        R"(}, {"list": "va", "name": "b.zip", "unzip_name": "b.dll", "content": "B", "installed": "absent"})");
    DebugLog log;
    EXPECT_EQ(Run().size(), 1u);  // nothing after the failed package
    EXPECT_EQ(sink_.events, (std::vector<std::string>{"start a.dll", "finished false"}));
    // Each kind of damage ends in the same decompress failure, which stops the run before the va
    // entry.
    EXPECT_EQ(log.count("Decompress " + temp_ + "a.zip failed!\r\n"), 1u);
    EXPECT_EQ(log.count("Download or decompress a file failed, cancel update!\n"), 1u);
    EXPECT_TRUE(fs::exists(temp_ + "a.zip"));  // the archive stays
    EXPECT_FALSE(fs::exists(temp_ + "a.dll"));
  }
}

// After unpacking, the files are checked against the list. On a mismatch the run fails, the
// archive stays, and each name in gone must be absent from the temporary folder.
TEST_F(Engine, UnpackedFilesAreChecked) {
  struct Case {
    const char* entry;
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {R"("md5": "wrong")", {"a.dll", "other.txt"}},
      {R"("damage": "empty")", {}},
      {R"("members": [["a.dll", "A"]], "content": "not what the package holds")", {"a.dll"}},
      // A file under another entry's name with other content.
      {R"("extra": [["b.dll", "forged"], ["other.txt", "x"]])", {"a.dll", "b.dll", "other.txt"}},
      {R"("extra": [["./b.dll", "forged"]])", {"a.dll", "b.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    Fresh();
    Site(
        std::string(
            R"({"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content": "A", "installed": "old", )") +
        c.entry + R"(}, {"list": "va", "name": "b.zip", "unzip_name": "b.dll", "content": "B"})");
    DebugLog log;
    EXPECT_EQ(Run().size(), 1u);
    EXPECT_EQ(sink_.events, (std::vector<std::string>{"start a.dll", "finished false"}));
    EXPECT_EQ(log.count("Decompress " + temp_ + "a.zip failed!\r\n"), 1u);
    // Exactly one Check line is logged per failed package.
    EXPECT_EQ(log.count_with("Check " + temp_), 1u);
    for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(temp_ + name)) << name;
    EXPECT_TRUE(fs::exists(temp_ + "a.zip"));
  }
  // The same extra file with the content its entry names is fine.
  Fresh();
  Site(
      R"({"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content": "A", "installed": "old", "extra": [["b.dll", "B"]]},
          {"list": "va", "name": "b.zip", "unzip_name": "b.dll", "content": "B"})");
  Run();
  EXPECT_EQ(sink_.events, (std::vector<std::string>{"start a.dll", "finished true"}));
  EXPECT_EQ(Temp("b.dll"), "B");
}

// A list that is missing, is not valid XML, or comes back as a 404 page ends the run with one log
// line and no events, not even finished.
TEST_F(Engine, ListsThatDoNotLoad) {
  write_file(site_ + "/html.xml", "<html><body>no list</html");
  for (const std::string list : {"missing.xml", "html.xml", "notfound/html.xml"}) {
    DebugLog log;
    EXPECT_TRUE(Run(kLists, list).empty()) << list;
    EXPECT_EQ(log.count("load xml file \"" + Base() + list + "\" failed!\n"), 1u) << list;
  }
  EXPECT_TRUE(sink_.events.empty());
}

TEST_F(Engine, CancelEndsTheRunWithoutAWord) {
  Site(
      R"({"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content_size": 300000, "installed": "old"},
          {"list": "orvolive", "name": "b.zip", "unzip_name": "b.dll", "content_size": 300000, "installed": "old"},
          {"list": "va", "name": "c.zip", "unzip_name": "c.dll", "content_size": 300000, "installed": "old"})");
  struct Case {
    const char* when;
    std::vector<std::string> events;
    size_t fetched;
  };
  // Cancels before any entry (from the log hook), or from the progress hook of b.dll or c.dll.
  // Each ends the run with no finished event and no loader notice, having requested only the
  // packages already started.
  const Case cases[] = {
      {"before the first entry", {}, 0},
      {"b.dll", {"start a.dll", "start b.dll"}, 2},
      {"c.dll", {"start a.dll", "start b.dll", "start c.dll"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    Fresh();
    sink_.on_progress = [&](const std::string& name) {
      if (name == c.when) engine_->Cancel();
    };
    DebugLog log([&](const std::string& m) {
      if (m == "staring the download thread!\n" && c.fetched == 0) engine_->Cancel();
    });
    EXPECT_EQ(Run().size(), c.fetched);
    EXPECT_EQ(sink_.events, c.events);
    EXPECT_EQ(log.count("Cancel downloading!\n"), 1u);
    EXPECT_EQ(log.count("some file are updated, notify the loader!\n"), 0u);
  }
}

// Size fields that are not a number, are negative or are too large for any integer type do not
// stop the fetch. All three packages are fetched and the run succeeds, but no progress is
// reported.
TEST_F(Engine, SizeThatIsNoNumber) {
  Site(
      R"({"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content_size": 5000, "installed": "old", "size": "abc"},
          {"list": "common", "name": "b.zip", "unzip_name": "b.dll", "content_size": 5000, "installed": "old", "size": "-5"},
          {"list": "common", "name": "c.zip", "unzip_name": "c.dll", "content_size": 5000, "installed": "old", "size": "1234567890123456789012345"})");
  EXPECT_EQ(Run().size(), 3u);
  EXPECT_EQ(sink_.events.back(), "finished true");
  EXPECT_EQ(sink_.progress, 0);
}

// Names that would leave their folders: the run fails and nothing outside is written or read.
TEST_F(Engine, NamesStayInTheirFolders) {
  const std::string sentinel = work_.path() + "/sentinel";
  fs::create_directories(sentinel);
  write_file(sentinel + "/keep", "keep");
  const std::string parent = work_.path() + "/common/Orvo";
  // Member names that climb out with .. (also after a subfolder or written with a backslash), that
  // are absolute in POSIX or drive form, or that name a folder above the temporary one.
  const std::string members[] = {R"([["../e", "x"]])",      "[[\"" + sentinel + "/e\", \"x\"]]",
                                 R"([["a/../../e", "x"]])", R"([["..\\e", "x"]])",
                                 R"([["C:/e", "x"]])",      R"([["../d/", ""]])"};
  for (const std::string& m : members) {
    SCOPED_TRACE(m);
    Fresh();
    Site(
        R"({"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content": "A", "installed": "old", "members": )" +
        m + "}");
    auto before_sentinel = Snapshot(sentinel);
    auto before_parent = Snapshot(parent);
    DebugLog log;
    Run();
    EXPECT_EQ(sink_.events, (std::vector<std::string>{"start a.dll", "finished false"}));
    // One refusal line, whichever member form was used.
    EXPECT_EQ(log.count_with(": the entry name leaves its folder\r\n"), 1u);
    EXPECT_EQ(Snapshot(sentinel), before_sentinel);
    auto after_parent = Snapshot(parent);
    after_parent.erase(temp_ + "a.zip");  // the failed archive stays in the temporary folder
    after_parent.erase(temp_ + "a.dll");  // what a package may write besides
    EXPECT_EQ(after_parent, before_parent);
  }
  // Names from the list: the file they name outside the program folder would match its digest.
  write_file(work_.path() + "/x", "X");
  // An empty, "." or ".." archive name, or an unzip_name that climbs out or is absolute. Each is
  // refused before any request, and the run reports only finished false.
  const std::string outside[] = {
      R"("name": "", "unzip_name": "a.dll")", R"("name": ".", "unzip_name": "a.dll")",
      R"("name": "..", "unzip_name": "a.dll")", R"("name": "a.zip", "unzip_name": "../x")",
      "\"name\": \"a.zip\", \"unzip_name\": \"" + work_.path() + "/x\""};
  for (const std::string& e : outside) {
    SCOPED_TRACE(e);
    Fresh();
    Site(R"({"list": "common", "path": "pkg", "content": "X", "installed": "absent", )" + e + "}");
    DebugLog log;
    EXPECT_TRUE(Run().empty());
    EXPECT_EQ(sink_.events, std::vector<std::string>{"finished false"});
    EXPECT_EQ(log.count("Download or decompress a file failed, cancel update!\n"), 1u);
  }
}

}  // namespace
