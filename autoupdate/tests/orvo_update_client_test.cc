/*
 * Runs OrvoUpdateClient end to end with a FakeSession from session_factory and a local package
 * site. Environment variables point its data, common, runtime and registry folders into a per-test
 * temporary folder. The tests follow the client's call order (constructor, CreateSession,
 * StartUpdate, Release). They check the Init record, the single update offer and the named-mutex
 * guard that keeps a second client out. They also check what happens when OnSessionClose arrives
 * before the run, during the hand-over to the download thread, during a download after teardown
 * began, or at random moments.
 */
#include "orvo_update_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "fake_session.h"
#include "platform/named_mutex.h"
#include "scoped_env.h"
#include "update_test_support.h"

namespace {

namespace fs = std::filesystem;
using OrvoAutoUpdate::OrvoUpdateClient;
using update_test::DebugLog;
using update_test::FakeSession;

// Logged once for each client that receives OnSessionClose, whenever it arrives.
// FullRunAndTheGuard never sends one and sees none.
constexpr char kExit[] = "I exit successfully!\r\n";
// Name of the guard mutex. Tests create it themselves afterwards to prove the client released it.
constexpr char kMutex[] = "Orvo Auto Update Client Mutex";

// The client with a fake session, in folders of its own, against a site with one package to
// fetch.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_.path() + "/runtime");
    server_ = update_test::start_site_server(work_.path() + "/site");
    ASSERT_NE(server_.port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port) + "/";
    ASSERT_TRUE(update_test::make_site(work_.path(), R"({"site": ")" + work_.path() +
                                                         R"(/site", "program": ")" + work_.path() +
                                                         R"(/unused", "base_url": ")" + base +
                                                         R"(", "version": "3.1", "description": "d",
        "entries": [{"list": "common", "name": "a.zip", "unzip_name": "a.dll", "content_size": 200000, "installed": "absent"},
                    {"list": "va", "name": "b.zip", "unzip_name": "b.dll", "content": "B", "installed": "absent"}]})"));
    fs::create_directories(work_.path() + "/appdata/Orvo/Client");
    update_test::write_file(work_.path() + "/appdata/Orvo/Client/OrvoConfig.xml",
                            "<root ver='3.0.0.3'><web_xml_url>" + base +
                                "web_update.xml</web_xml_url>"
                                "<ver_xml_url>" +
                                base +
                                "version.xml</ver_xml_url>"
                                "<stats_xml_url>http://127.0.0.1:1/?</stats_xml_url></root>");
  }

  // The factory returns the test's own FakeSession, so that session must outlive the client.
  std::unique_ptr<OrvoUpdateClient> Make(FakeSession* session) {
    OrvoUpdateClient::Options options;
    options.session_factory = [session] { return session; };
    options.pause_ms = 10;
    return std::make_unique<OrvoUpdateClient>("127.0.0.1", 7788, "16644401248151345159", options);
  }

  update_test::temp_folder work_;
  // These point the client's folders into work_, which is declared first and so exists before they
  // are set.
  ScopedEnv appdata_{"ORVO_APPDATA", (work_.path() + "/appdata").c_str()};
  ScopedEnv common_{"ORVO_COMMON_APPDATA", (work_.path() + "/common").c_str()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", (work_.path() + "/runtime").c_str()};
  ScopedEnv registry_{"ORVO_REGISTRY_DIR", (work_.path() + "/registry").c_str()};
  update_test::fixture_server server_;
};

TEST_F(Client, FullRunAndTheGuard) {
  FakeSession session;
  DebugLog log;
  auto client = Make(&session);
  EXPECT_FALSE(client->another_instance());
  EXPECT_EQ(client->temp_folder(), work_.path() + "/common/Orvo/Temp");
  EXPECT_EQ(client->config_path(), work_.path() + "/appdata/Orvo/Client/OrvoConfig.xml");
  client->CreateSession();
  SessionInitRecord init = session.init_record();
  // Init gets the client itself as event sink, which is how session events such as OnSessionClose
  // reach it.
  EXPECT_EQ(init.event_sink, static_cast<ORVO_CLIENT::SessionEvent*>(client.get()));
  EXPECT_EQ(session.ip(), "127.0.0.1");
  EXPECT_EQ(init.service_port, 7788);
  EXPECT_EQ(init.module_id, 16644401248151345159ull);
  EXPECT_EQ(init.process_id, 0);
  {
    FakeSession other;
    auto second = Make(&other);
    EXPECT_TRUE(second->another_instance());
  }
  ASSERT_TRUE(client->StartUpdate());
  client->Release();
  auto offers = session.offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_FALSE(offers[0].after_close);
  EXPECT_TRUE(offers[0].record.mandatory);  // 3.1 is newer than the stand-in shell's 3.0.0.3
  EXPECT_EQ(offers[0].record.version, "3.1");
  // No installer in this run: the offer still names where one goes.
  EXPECT_EQ(offers[0].record.exe_name, work_.path() + "/common/Orvo/setup.exe");
  EXPECT_EQ(session.closes(), 1);
  // b.zip was fetched and unpacked into the common temporary folder under its unzip_name.
  EXPECT_EQ(update_test::read_file(work_.path() + "/common/Orvo/Temp/b.dll"), "B");
  // Once for the second client, once for this one.
  EXPECT_EQ(log.count("OrvoUpdate have finished its task, now he is released!\r\n"), 2u);
  EXPECT_EQ(log.count(kExit), 0u);
  // Released: the next updater may run.
  FakeSession third;
  EXPECT_FALSE(Make(&third)->another_instance());
}

// CreateSession throws runtime_error, with the messages below, both when Init returns false and
// when the factory yields no session.
TEST_F(Client, SessionFailures) {
  FakeSession refusing;
  refusing.init_answer = false;
  auto client = Make(&refusing);
  try {
    client->CreateSession();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ORVO_AUTOUPDATE::I_Udp_Server Init failed!");
  }
  // The first client is destroyed before the second is made, so its guard is released.
  client.reset();
  OrvoUpdateClient::Options none;
  none.session_factory = [] { return nullptr; };
  OrvoUpdateClient missing("127.0.0.1", 7788, "1", none);
  try {
    missing.CreateSession();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetProcAddress from hostbridge_autoupdate.dll failed!");
  }
}

// The common data variable now names a plain file, so no Temp folder can be made under it.
// temp_folder() is empty, and StartUpdate returns false without sending any request.
TEST_F(Client, NoTemporaryFolderNoRun) {
  update_test::write_file(work_.path() + "/file", "");
  ScopedEnv common("ORVO_COMMON_APPDATA", (work_.path() + "/file").c_str());
  FakeSession session;
  auto client = Make(&session);
  EXPECT_EQ(client->temp_folder(), "");
  client->CreateSession();
  DebugLog log;
  EXPECT_FALSE(client->StartUpdate());
  client->Release();
  EXPECT_TRUE(session.offers().empty());
  EXPECT_EQ(log.count("no temporary folder, no update!\r\n"), 1u);
  EXPECT_TRUE(update_test::requests(server_).empty());
}

// A close between CreateSession and StartUpdate makes StartUpdate refuse the run, so nothing is
// fetched or offered.
TEST_F(Client, SessionEndsRightAfterInit) {
  FakeSession session;
  DebugLog log;
  auto client = Make(&session);
  client->CreateSession();
  client->OnSessionClose();
  EXPECT_FALSE(client->StartUpdate());
  client->Release();
  EXPECT_TRUE(session.offers().empty());
  EXPECT_EQ(log.count(kExit), 1u);
  EXPECT_TRUE(update_test::requests(server_).empty());
}

TEST_F(Client, SessionEndsDuringTheHandOver) {
  FakeSession session;
  OrvoUpdateClient* client = nullptr;
  DebugLog log([&](const std::string& m) {
    // On the main thread, while StartUpdate holds the engine: the library's thread ends the
    // session meanwhile.
    if (m == "create a thread to download!\n")
      std::thread([&] { client->OnSessionClose(); }).join();
  });
  auto owned = Make(&session);
  client = owned.get();
  client->CreateSession();
  EXPECT_TRUE(client->StartUpdate());
  EXPECT_FALSE(client->holds_engine());  // StartUpdate deleted it
  owned->Release();
  EXPECT_TRUE(session.offers().empty());
  EXPECT_EQ(log.count(kExit), 1u);
  // At least one Close is required, not exactly one.
  EXPECT_GE(session.closes(), 1);
}

TEST_F(Client, SessionEndsDuringADownloadAfterTeardownBegan) {
  FakeSession session;
  OrvoUpdateClient* client = nullptr;
  bool fired = false;
  DebugLog log([&](const std::string& m) {
    // On the worker, before the package download: wait for the main thread's teardown to take
    // the engine, then the session ends.
    if (fired || m.find("/a.zip\r\n") == std::string::npos) return;
    // Fires only once, so later log messages that contain /a.zip do not wait again.
    fired = true;
    // The 10-second deadline keeps the hook from waiting forever if teardown never takes the
    // engine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client->holds_engine() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread([&] { client->OnSessionClose(); }).join();
  });
  auto owned = Make(&session);
  client = owned.get();
  client->CreateSession();
  ASSERT_TRUE(client->StartUpdate());
  owned->Release();
  EXPECT_TRUE(fired);
  // The run went on to its end; its offer went out after the close, and failed.
  auto offers = session.offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_TRUE(offers[0].after_close);
  EXPECT_EQ(log.count(kExit), 1u);
  // No cancel is logged: once teardown holds the engine, the close does not stop the download.
  EXPECT_EQ(log.count("Cancel downloading!\n"), 0u);
  int fd = -1;
  // A fresh create succeeds, so the guard is no longer held.
  EXPECT_EQ(platform::create_named_mutex(kMutex, &fd), platform::NamedMutexResult::Created);
  platform::release_named_mutex(fd);
}

// Two hundred runs, each with OnSessionClose from another thread after 0 to 149999 microseconds.
// The fixed seed repeats the same delays on every run of the test. Each run must end within 20 s,
// log the exit once, send at most one offer, close the session and release the guard.
TEST_F(Client, RandomTimings) {
  std::mt19937 random(20240611);
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    FakeSession session;
    DebugLog log;
    auto start = std::chrono::steady_clock::now();
    auto client = Make(&session);
    client->CreateSession();
    const int delay_us = int(random() % 150000);
    std::thread ender([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      client->OnSessionClose();
    });
    client->StartUpdate();
    client->Release();
    ender.join();
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(log.count(kExit), 1u);
    EXPECT_LE(session.offers().size(), 1u);
    EXPECT_GE(session.closes(), 1);
    int fd = -1;
    ASSERT_EQ(platform::create_named_mutex(kMutex, &fd), platform::NamedMutexResult::Created);
    platform::release_named_mutex(fd);
    // Each run starts with an empty temporary folder.
    fs::remove_all(work_.path() + "/common/Orvo/Temp");
  }
}

}  // namespace
