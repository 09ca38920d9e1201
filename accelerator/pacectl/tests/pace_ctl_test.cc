/*
 * Tests CPaceCtl by copying the fake partner libraries into a fresh temporary folder and starting
 * a controller against it. The fakes write to the shared journal, so each test compares the
 * journal's call names and pointers with the controller's own, and uses dlopen with RTLD_NOLOAD to
 * see which libraries are still loaded. Further tests drive change_type and on_status directly,
 * check the proxy-settings reset against a temporary settings store, and load the built PaceCtl
 * library to exercise its exports.
 */
#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal.h"
#include "pace_ctl.h"
#include "platform/inet_options.h"
#include "platform/library.h"
#include "temp_registry.h"

namespace {

namespace fs = std::filesystem;
using pacectl::CPaceCtl;
using Journal = std::vector<std::string>;

// A program folder of the test's own, filled with copies of the fakes under the loaded names.
class Harness {
 public:
  Harness() {
    std::string tmpl = "/tmp/pacectl-test-XXXXXX";
    // mkdtemp fills in the X's in place; on failure dir_ stays empty.
    if (mkdtemp(tmpl.data())) dir_ = tmpl;
    // Clearing here keeps entries from an earlier harness out of this test's journal.
    pacectl_journal::clear();
  }
  ~Harness() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& built, const std::string& as) {
    // copy_file with default options refuses an existing target, which is why the tests remove a
    // file before putting a variant under its name.
    fs::copy_file(fs::path(platform::program_folder()) / built, fs::path(dir_) / as);
  }
  void put_all() {
    put("libpacectl_fake_core.so", "libcore.so");
    put("libpacectl_fake_proxy.so", "libproxy.so");
    put("libpacectl_fake_streamgate.so", "libstreamgate.so");
    put("libLogKeeper.so", "libLogKeeper.so");
  }
  bool loaded(const std::string& file) const {
    // RTLD_NOLOAD returns a handle only for a library already loaded and adds a reference, which
    // dlclose gives back.
    void* h = dlopen((dir_ + "/" + file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

class RecordingView : public IUpdateView {
 public:
  RecordingView(std::vector<std::pair<char, int>>* log, char name) : log_(log), name_(name) {}
  void update(int type) override { log_->emplace_back(name_, type); }

 private:
  std::vector<std::pair<char, int>>* log_;
  char name_;
};

// Only passed through and compared as a pointer value.
DataVault* const kRecords = reinterpret_cast<DataVault*>(0x1234);

TEST(PaceCtlStart, AllPartnersPresent) {
  TempRegistry reg;
  Harness h;
  h.put_all();
  std::vector<std::pair<char, int>> log;
  RecordingView view(&log, 'a');
  {
    CPaceCtl ctl(h.dir());
    ISpeedUp* r = ctl.start(&view, kRecords, "/cache/OrvoP2SP/", "/cache/OrvoP2SP");
    EXPECT_EQ(r, static_cast<ISpeedUp*>(&ctl));
    EXPECT_EQ(pacectl_journal::ptr("status_view"), static_cast<IStatusView*>(&ctl));
    // The base lies at another address from the object, so the earlier check proves the engine got
    // the cast pointer.
    EXPECT_NE(static_cast<const void*>(static_cast<IStatusView*>(&ctl)), static_cast<const void*>(&ctl));
    EXPECT_EQ(pacectl_journal::ptr("core_records"), kRecords);
    EXPECT_EQ(pacectl_journal::ptr("stream_engine"), pacectl_journal::ptr("engine"));
    EXPECT_EQ(pacectl_journal::ptr("stream_proxy"), pacectl_journal::ptr("proxy"));
    EXPECT_NE(pacectl_journal::ptr("proxy"), nullptr);
    EXPECT_EQ(pacectl_journal::entries(),
              (Journal{"core.create", "core.set_status_view", "proxy.create", "stream.create",
                       "stream.start /cache/OrvoP2SP/ /cache/OrvoP2SP"}));
    // The registered view hears a change.
    status s{};
    s.http_accelerator_count = 1;
    ctl.on_status(s);
    // Count 0→1 grows below 5, so type 0.
    EXPECT_EQ(log, (std::vector<std::pair<char, int>>{{'a', 0}}));
    // Cleared so the destructor's calls are the only entries checked after the scope.
    pacectl_journal::clear();
  }
  // Destruction: stream server before engine; the proxy and logging libraries stay.
  EXPECT_EQ(pacectl_journal::entries(), (Journal{"stream.destory", "core.destory"}));
  // The destructor unloaded the stream server and the engine; the proxy and logging libraries were
  // never freed.
  EXPECT_FALSE(h.loaded("libstreamgate.so"));
  EXPECT_FALSE(h.loaded("libcore.so"));
  EXPECT_TRUE(h.loaded("libproxy.so"));
  EXPECT_TRUE(h.loaded("libLogKeeper.so"));
}

TEST(PaceCtlStart, LoadFailures) {
  TempRegistry reg;
  IUpdateView* view = nullptr;
  {  // No logging library: ignored.
    Harness h;
    h.put_all();
    // Without the logging library, start still returns the controller.
    fs::remove(fs::path(h.dir()) / "libLogKeeper.so");
    CPaceCtl ctl(h.dir());
    EXPECT_EQ(ctl.start(view, kRecords, "f/", "f"), static_cast<ISpeedUp*>(&ctl));
  }
  {  // No engine: null, nothing more loaded.
    Harness h;
    h.put_all();
    fs::remove(fs::path(h.dir()) / "libcore.so");
    CPaceCtl ctl(h.dir());
    EXPECT_EQ(ctl.start(view, kRecords, "f/", "f"), nullptr);
    // The engine never loaded, so no fake wrote anything.
    EXPECT_TRUE(pacectl_journal::entries().empty());
    EXPECT_FALSE(h.loaded("libproxy.so"));
    EXPECT_FALSE(h.loaded("libstreamgate.so"));
  }
  {  // The proxy gives no object: null; it stays loaded, the stream server is never loaded.
    Harness h;
    h.put_all();
    fs::remove(fs::path(h.dir()) / "libproxy.so");
    // This variant's create gives null.
    h.put("libpacectl_fake_proxy_null.so", "libproxy.so");
    CPaceCtl ctl(h.dir());
    EXPECT_EQ(ctl.start(view, kRecords, "f/", "f"), nullptr);
    EXPECT_EQ(pacectl_journal::entries(),
              (Journal{"core.create", "core.set_status_view", "proxy.create"}));
    // proxy_library_ is set before create runs and never freed, so the proxy stays loaded; the
    // engine stays because ctl is still alive.
    EXPECT_TRUE(h.loaded("libproxy.so"));
    EXPECT_TRUE(h.loaded("libcore.so"));
    EXPECT_FALSE(h.loaded("libstreamgate.so"));
  }
  {  // The stream server lacks `create`: null, unloaded again; the engine stays.
    Harness h;
    h.put_all();
    fs::remove(fs::path(h.dir()) / "libstreamgate.so");
    h.put("libpacectl_fake_streamgate_nocreate.so", "libstreamgate.so");
    CPaceCtl ctl(h.dir());
    EXPECT_EQ(ctl.start(view, kRecords, "f/", "f"), nullptr);
    // A library without create is freed inside start.
    EXPECT_FALSE(h.loaded("libstreamgate.so"));
    EXPECT_TRUE(h.loaded("libcore.so"));
  }
}

status with_count(uint32_t count, float speed = 0) {
  status s{};
  s.http_accelerator_count = count;
  s.http_download_speed = speed;
  return s;
}

// Trace: zeros→1 and 1→3 give 0, 3→5 gives 2, a speed change at 5 gives 1, the repeat gives
// nothing, 5→2 gives 1; each type reaches a then b.
TEST(PaceCtlChange, TypesFollowTheHttpSourceCount) {
  CPaceCtl ctl("/nonexistent");
  std::vector<std::pair<char, int>> log;
  RecordingView a(&log, 'a'), b(&log, 'b');
  ctl.add_view(&a);
  ctl.add_view(&b);
  // The first record that is not all zero is compared with zeros; an all-zero one is no change.
  ctl.on_status(status{});
  EXPECT_TRUE(log.empty());
  ctl.on_status(with_count(1));
  ctl.on_status(with_count(3));
  ctl.on_status(with_count(5));
  ctl.on_status(with_count(5, 1.5f));
  ctl.on_status(with_count(5, 1.5f));  // unchanged
  ctl.on_status(with_count(2, 1.5f));
  EXPECT_EQ(log, (std::vector<std::pair<char, int>>{
                     {'a', 0}, {'b', 0}, {'a', 0}, {'b', 0}, {'a', 2}, {'b', 2}, {'a', 1}, {'b', 1},
                     {'a', 1}, {'b', 1}}));
}

TEST(PaceCtlChange, FieldComparisonTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  status base = with_count(2, 1.0f);
  // A total above 32 bits, so the high-bits case shows the whole 64-bit value is compared.
  base.total_filelength = 1ull << 40;
  struct Case {
    const char* name;
    status next;
    std::optional<int> want;
  };
  auto change = [&](auto f) {
    status s = base;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"same", base, std::nullopt},
      {"only not-downloaded total", change([](status& s) { s.total_not_download_filelength = 7; }), 1},
      {"high bits of a total", change([](status& s) { s.total_filelength += 1ull << 33; }), 1},
      {"upload speed", change([](status& s) { s.p2p_upload_speed = 0.25f; }), 1},
      {"backup count", change([](status& s) { s.p2p_backup_count = 1; }), 1},
      {"count grows below 5", change([](status& s) { s.http_accelerator_count = 4; }), 0},
      {"count grows to 5", change([](status& s) { s.http_accelerator_count = 5; }), 2},
      {"count falls", change([](status& s) { s.http_accelerator_count = 0; }), 1},
      {"NaN speed", change([&](status& s) { s.p2p_download_speed = nan; }), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CPaceCtl::change_type(base, c.next), c.want) << c.name;

  status n = base;
  n.p2p_download_speed = nan;
  // NaN never equals itself, and the count is unchanged, so type 1.
  EXPECT_EQ(CPaceCtl::change_type(n, n), 1) << "NaN is a change every time";
  status pz = base, mz = base;
  pz.http_download_speed = 0.0f;
  mz.http_download_speed = -0.0f;
  // -0 equals +0, so the records count as the same.
  EXPECT_EQ(CPaceCtl::change_type(pz, mz), std::nullopt) << "-0 against +0";
}

TEST(PaceCtlInternetOptions, ResetOnlyForTheLocalScript) {
  namespace inet = platform::inet;
  struct Case {
    const char* name;
    std::optional<inet::PerConnectionOptions> lan;  // none: the store left empty
    bool junk_store;
    std::optional<std::string> dialup;
    Journal want;
  };
  auto opts = [](uint32_t flags, std::optional<std::string> url, std::optional<std::string> bypass) {
    inet::PerConnectionOptions o;
    o.flags = flags;
    o.auto_config_url = std::move(url);
    o.bypass_list = std::move(bypass);
    return o;
  };
  const std::string url = "http://127.0.0.1:19528/ov.pac";
  const Journal reset_lan = {"flags LAN 1", "notice 39", "notice 37"};
  const Case cases[] = {
      {"local script", opts(5, url, "local"), false, std::nullopt, reset_lan},
      {"other bypass", opts(5, url, "local;*.lan"), false, std::nullopt, {}},
      {"url in other case", opts(5, "http://127.0.0.1:19528/OV.pac", "local"), false, std::nullopt, {}},
      {"no auto-proxy flag", opts(1, url, "local"), false, std::nullopt, {}},
      {"no bypass text", opts(4, url, std::nullopt), false, std::nullopt, {}},
      {"fresh profile", std::nullopt, false, std::nullopt, {}},
      {"unreadable store", std::nullopt, true, std::nullopt, reset_lan},
      {"dial-up entry", std::nullopt, true, "Modem",
       {"flags Modem 1", "notice 39", "notice 37", "flags LAN 1", "notice 39", "notice 37"}},
  };
  for (const Case& c : cases) {
    TempRegistry reg;
    if (c.lan) {
      // Writes the LAN options into the temporary store that the controller will query.
      ASSERT_TRUE(inet::set_options("LAN", *c.lan));
    }
    if (c.junk_store) {
      ASSERT_TRUE(inet::set_options("LAN", opts(1, std::nullopt, std::nullopt)));
      // Every store file is overwritten with unreadable text, so the query fails and counts as
      // pointing at the local script.
      for (auto& e : fs::directory_iterator(reg.dir())) std::ofstream(e.path()) << "\x01junk[[\n";
    }
    // Set before the controller is constructed, since the constructor reads the dial-up entry.
    inet::inject_dialup_entry(c.dialup);
    inet::clear_recorded_calls();
    {
      CPaceCtl ctl("/nonexistent");
      // "/nonexistent" makes every load fail, so start returns null after the reset and the
      // recorded calls hold only that reset.
      EXPECT_EQ(ctl.start(nullptr, kRecords, "f/", "f"), nullptr);
    }
    EXPECT_EQ(inet::recorded_calls(), c.want) << c.name;
    // Cleared so the next case starts without a dial-up entry.
    inet::inject_dialup_entry(std::nullopt);
  }
}

// The names the controller loads resolve to the built libraries in the program folder.
TEST(PaceCtlNames, PartnersAreFoundUnderTheirWindowsNames) {
  for (const char* name : {"core.dll", "proxy.dll", "streamgate.dll", "LogKeeper.dll"}) {
    // Each name must map to a built file in the program folder, as load() looks it up.
    fs::path file = fs::path(platform::program_folder()) / platform::library_file_name(name);
    EXPECT_TRUE(fs::exists(file)) << name << " -> " << file;
  }
}

// The exports, loaded from the program folder.
TEST(PaceCtlExports, DestoryLeavesThePointerAndIgnoresNull) {
  void* lib = platform::load_library("PaceCtl.dll");
  ASSERT_NE(lib, nullptr);
  auto create = reinterpret_cast<speed_up_create_fn>(platform::get_proc(lib, "create"));
  auto destory = reinterpret_cast<speed_up_destory_fn>(platform::get_proc(lib, "destory"));
  ASSERT_TRUE(create && destory);
  ISpeedUp* p = nullptr;
  // create returns the object and also writes it through the out pointer.
  ISpeedUp* r = create(&p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(r, p);
  ISpeedUp* const before = p;
  destory(&p);
  // destory destroys the object but leaves the caller's pointer unchanged.
  EXPECT_EQ(p, before);
  ISpeedUp* none = nullptr;
  // A null object and a null pointer-to-pointer are both ignored.
  destory(&none);
  destory(nullptr);
}

}  // namespace
