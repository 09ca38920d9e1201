/*
 * Drives CHTTPWrapper downloads against a local fixture server and checks several results: the
 * file on disk, the OnProgress pieces, the OnFinish call, Download's return value and the debug
 * log. The suite writes bodies of each kSizes length once into a shared site folder that every
 * test fetches from, and each test gets its own work_ folder for output. Recorder collects the
 * events and can run a hook after each piece, which the cancel tests use to call Cancel from
 * inside a transfer. Cases cover request shape, chunking, error pages, failures before the
 * transfer, cancellation, and broken or stalled connections.
 */
#include "http_wrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "update_test_support.h"

namespace {

using OrvoAutoUpdateCore::CHTTPWrapper;
using OrvoAutoUpdateCore::CHTTPWrapperEvent;
using update_test::DebugLog;
using update_test::read_file;
using update_test::write_file;

// Records every OnProgress size in order and, at OnFinish, the file content as it stands at that
// moment. OnFinish returns answer, which BodiesInPiecesOf1024 expects back from Download.
struct Recorder : CHTTPWrapperEvent {
  std::vector<int> pieces;
  std::vector<std::string> finished;  // file contents seen by OnFinish
  bool answer = true;
  std::function<void(size_t)> after_piece;  // with the number of pieces so far

  void OnProgress(int bytes) override {
    pieces.push_back(bytes);
    if (after_piece) after_piece(pieces.size());
  }
  bool OnFinish(const std::string& file) override {
    finished.push_back(read_file(file));
    return answer;
  }
  // Sum of the reported pieces, that is, how many bytes the wrapper announced before it stopped.
  size_t bytes() const {
    size_t n = 0;
    for (int p : pieces) n += size_t(p);
    return n;
  }
};

// Byte i is (i*131) xor (i>>9), cut to a char, so neighbouring pieces differ and a repeated or
// shifted 1024-byte piece changes the content. For example, i=512 gives 67072 xor 1, whose low
// byte is 1.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131) ^ (i >> 9));
  return s;
}

class HttpWrapper : public ::testing::Test {
 protected:
  // Runs once for the whole suite: it writes b<n> for each size into one temporary site folder and
  // starts the server on it, so the 5242880-byte body is written only once.
  static void SetUpTestSuite() {
    site_ = new update_test::temp_folder;
    for (size_t n : kSizes) write_file(site_->path() + "/b" + std::to_string(n), Body(n));
    server_ = new update_test::fixture_server(update_test::start_site_server(site_->path()));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete site_;
  }
  // A port of 0 means the server did not start, and each test stops here.
  void SetUp() override { ASSERT_NE(server_->port, 0); }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port) + path;
  }
  std::string File(const std::string& name = "out.bin") const { return work_.path() + "/" + name; }

  // Sizes at the edges of the 1024-byte piece, plus 5 << 20 = 5242880 bytes, large enough to
  // cancel, cut or stall in the middle.
  static constexpr size_t kSizes[] = {0, 1, 1023, 1024, 1025, 5 << 20};
  static update_test::temp_folder* site_;
  static update_test::fixture_server* server_;
  update_test::temp_folder work_;
};

update_test::temp_folder* HttpWrapper::site_ = nullptr;
update_test::fixture_server* HttpWrapper::server_ = nullptr;

TEST_F(HttpWrapper, RequestIsPlainWithoutQuery) {
  Recorder r;
  CHTTPWrapper w(&r);
  // Query and fragment must not reach the server. The last server log line, checked below, must
  // show the bare path, because the failed https attempt adds no line.
  ASSERT_TRUE(w.Download(Url("/b1?v=2&x=1#top"), File()));
  // https goes as plain HTTP to port 443, where nothing listens here.
  DebugLog log;
  EXPECT_FALSE(w.Download("https://127.0.0.1/b1", File("secure")));
  EXPECT_EQ(log.count("Error 7 has occurred.\r\n"), 1u);
  auto lines = update_test::read_lines(server_->log);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"request\":\"GET /b1 HTTP/1.1\""), std::string::npos)
      << lines.back();
  EXPECT_NE(lines.back().find("\"User-Agent: p2sp\""), std::string::npos) << lines.back();
}

TEST_F(HttpWrapper, BodiesInPiecesOf1024) {
  // Flips before each size, so OnFinish answers true, false, true and so on, and Download's result
  // must follow it.
  bool answer = false;
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    Recorder r;
    r.answer = answer = !answer;
    CHTTPWrapper w(&r);
    DebugLog log;
    EXPECT_EQ(w.Download(Url("/b" + std::to_string(n)), File()), answer);
    EXPECT_EQ(read_file(File()), Body(n));
    ASSERT_EQ(r.finished.size(), 1u);
    EXPECT_EQ(r.finished[0], Body(n));
    // n/1024 full pieces, then the remainder if there is one. For example, 1025 gives {1024, 1},
    // 1024 gives {1024} and 0 gives no pieces.
    std::vector<int> want(n / 1024, 1024);
    if (n % 1024) want.push_back(int(n % 1024));
    EXPECT_EQ(r.pieces, want);
    EXPECT_EQ(log.count("finishing download a file!\r\n"), 1u);
  }
}

TEST_F(HttpWrapper, ErrorPageIsStored) {
  Recorder r;
  CHTTPWrapper w(&r);
  // A 404 still counts as a download: its HTML body is written and handed to OnFinish, and
  // Download returns true.
  EXPECT_TRUE(w.Download(Url("/notfound/b1"), File()));
  ASSERT_EQ(r.finished.size(), 1u);
  EXPECT_EQ(r.finished[0], "<html>not here</html>");
}

TEST_F(HttpWrapper, FailuresBeforeTheTransfer) {
  Recorder r;
  CHTTPWrapper w(&r);
  DebugLog log;
  // A refused connection, an unsupported scheme, a missing folder, an empty URL and an empty path
  // each return false before any byte arrives. Only the first three log a line, and they log in
  // this order.
  EXPECT_FALSE(w.Download("http://127.0.0.1:1/b1", File("refused")));
  EXPECT_FALSE(w.Download("ftp://x", File("ftp")));
  const std::string missing = work_.path() + "/no/such/folder/f";
  EXPECT_FALSE(w.Download(Url("/b1"), missing));
  EXPECT_FALSE(w.Download("", File("empty url")));
  EXPECT_FALSE(w.Download(Url("/b1"), ""));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Error 7 has occurred.\r\n", "crack url error, 5\n",
                                      "open file " + missing + " failed!"}));
  EXPECT_TRUE(r.finished.empty());
  EXPECT_TRUE(r.pieces.empty());
  // None of them leaves a file behind, not even an empty one.
  EXPECT_TRUE(std::filesystem::is_empty(work_.path()));
}

TEST_F(HttpWrapper, CancelDuringTransfer) {
  // Cancels after the 1st, 3rd and 5120th piece. 5120 pieces of 1024 bytes make up the whole
  // 5242880-byte body, so even a cancel at the final piece must suppress OnFinish.
  for (size_t k : {1, 3, 5120}) {
    SCOPED_TRACE(k);
    Recorder r;
    CHTTPWrapper w(&r);
    r.after_piece = [&](size_t pieces) {
      if (pieces == k) w.Cancel();
    };
    DebugLog log;
    // A cancelled download returns true but skips OnFinish, and the file holds exactly the bytes
    // reported so far.
    EXPECT_TRUE(w.Download(Url("/b5242880"), File()));
    EXPECT_EQ(r.pieces.size(), k);
    EXPECT_TRUE(r.finished.empty());
    EXPECT_EQ(read_file(File()), Body(5 << 20).substr(0, r.bytes()));
    EXPECT_EQ(log.count("user have cancel the download!\n"), 1u);
    // The next download starts uncancelled.
    r.after_piece = nullptr;
    EXPECT_TRUE(w.Download(Url("/b1025"), File()));
    EXPECT_EQ(r.finished, std::vector<std::string>{Body(1025)});
  }
}

TEST_F(HttpWrapper, CancelBeforeTheTransfer) {
  Recorder r;
  CHTTPWrapper w(&r);
  write_file(File(), "earlier content");
  // Server log length beforehand, so the request this test sends can be told apart from earlier
  // ones.
  const size_t before = update_test::read_lines(server_->log).size();
  // A Cancel made before Download still takes effect. No piece arrives and the existing file is
  // truncated to empty, yet the call returns true.
  w.Cancel();
  DebugLog log;
  EXPECT_TRUE(w.Download(Url("/b5242880"), File()));
  EXPECT_TRUE(r.finished.empty());
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(read_file(File()), "");
  EXPECT_EQ(log.count("user have cancel the download!\n"), 1u);
  // The request went out all the same.
  ASSERT_TRUE(
      update_test::wait_for([&] { return update_test::read_lines(server_->log).size() > before; }));
  auto lines = update_test::read_lines(server_->log);
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_NE(lines.back().find("GET /b5242880 HTTP/1.1"), std::string::npos);
  EXPECT_TRUE(w.Download(Url("/b1"), File()));
  EXPECT_EQ(r.finished.size(), 1u);
}

TEST_F(HttpWrapper, BrokenTransfersHandOverWhatArrived) {
  struct Case {
    std::string path;
    size_t at_most;
  };
  // The cut case ends the 5 MiB body after at most half of it, and the reset case drops the
  // connection before any byte of b1. Either way, the part that arrived is a prefix of the body,
  // matches the progress total, and reaches OnFinish after one read error is logged.
  for (const Case& c : {Case{"/cutbody/b5242880", (5u << 20) / 2}, Case{"/reset/b1", 0}}) {
    SCOPED_TRACE(c.path);
    Recorder r;
    CHTTPWrapper w(&r);
    DebugLog log;
    EXPECT_TRUE(w.Download(Url(c.path), File()));
    ASSERT_EQ(r.finished.size(), 1u);
    EXPECT_LE(r.finished[0].size(), c.at_most);
    EXPECT_EQ(r.finished[0], Body(5 << 20).substr(0, r.finished[0].size()));
    EXPECT_EQ(r.bytes(), r.finished[0].size());
    EXPECT_EQ(log.count_with(" in WinHttpReadData.\r\n"), 1u);
    EXPECT_EQ(log.count("finishing download a file!\r\n"), 1u);
  }
}

TEST_F(HttpWrapper, StalledTransfersEnd) {
  for (const std::string path : {"/stallbody/b5242880", "/silent/b1"}) {
    SCOPED_TRACE(path);
    Recorder r;
    // The limits 5000 and 1000 given to the constructor are what let both stalls end within the 15
    // seconds checked below.
    CHTTPWrapper w(&r, 5000, 1000);
    DebugLog log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w.Download(Url(path), File()));
    // libcurl averages the speed over a few seconds before it sees the stall.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(log.count_with(" in WinHttpReadData.\r\n"), 1u);
    ASSERT_EQ(r.finished.size(), 1u);
    // stallbody sends 131072 bytes, that is 128 pieces of 1024, before it stalls, while silent
    // sends nothing. The path's second and third characters tell the two cases apart.
    EXPECT_EQ(r.finished[0].size(), path[1] == 's' && path[2] == 't' ? 131072u : 0u);
  }
}

// Cancel also ends a transfer that waits for bytes, at once rather than at the stall limit.
TEST_F(HttpWrapper, CancelEndsAStalledTransfer) {
  Recorder r;
  // With 60000 as the second limit, only Cancel can end this stall within the 10 seconds checked
  // below.
  CHTTPWrapper w(&r, 5000, 60000);
  std::thread canceller;
  // At the 128th piece, the last one before the stall, a second thread calls Cancel 300 ms later,
  // while the transfer is waiting for bytes.
  r.after_piece = [&](size_t pieces) {
    if (pieces == 128)
      canceller = std::thread([&w] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        w.Cancel();
      });
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.Download(Url("/stallbody/b5242880"), File()));
  // Joins only if the hook ran. A std::thread that is still joinable when destroyed terminates the
  // program.
  if (canceller.joinable()) canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.finished.empty());
  EXPECT_EQ(r.bytes(), 131072u);
}

}  // namespace
