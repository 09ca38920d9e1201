// Firewall authorisation against the firewall stand-in's backends: the records it leaves in a
// temporary registry store and the texts it writes to a capturing sink.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/firewall.h"
#include "platform/registry.h"
#include "service/error_log.h"
#include "service/firewall_helper.h"
#include "service/log_report.h"
#include "temp_registry.h"

namespace livepeer {
namespace {

namespace fw = platform::fw;
namespace reg = platform::reg;

// These are the registry lists where the store backend keeps authorised applications and open
// ports. value() reads single entries from them.
const std::string kApps = std::string(fw::kProfileKey) + "\\AuthorizedApplications\\List";
const std::string kPorts = std::string(fw::kProfileKey) + "\\GloballyOpenPorts\\List";

// Every write is appended to one string. write2 discards its text, so only write output is
// compared.
class capture : public I_error_log {
 public:
  void write(const char* text) override { text_ += text; }
  void write2(const char*, const char*) override {}
  std::string text_;
};

// Passes every call to `inner`'s profile and notes the changes; `throw_on_read` makes the
// application lookup throw.
class recording_backend : public fw::Backend {
 public:
  // add_port, add_app and remove_app are logged in call order. The lookups pass straight through,
  // except app_enabled, which throws when the owner's throw_on_read is set.
  class profile : public fw::Profile {
   public:
    profile(std::unique_ptr<fw::Profile> inner, recording_backend& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    int32_t port_enabled(uint16_t port, fw::Protocol p, bool& enabled) override {
      return inner_->port_enabled(port, p, enabled);
    }
    int32_t add_port(uint16_t port, fw::Protocol p, const std::string& name) override {
      owner_.calls.push_back("add_port " + std::to_string(port));
      return inner_->add_port(port, p, name);
    }
    int32_t app_enabled(const std::string& image, bool& enabled) override {
      if (owner_.throw_on_read) throw std::runtime_error("firewall gone");
      return inner_->app_enabled(image, enabled);
    }
    int32_t check_image(const std::string& image) override { return inner_->check_image(image); }
    int32_t add_app(const std::string& image, const std::string& name) override {
      owner_.calls.push_back("add_app");
      return inner_->add_app(image, name);
    }
    int32_t remove_app(const std::string& image) override {
      owner_.calls.push_back("remove_app");
      return inner_->remove_app(image);
    }

   private:
    std::unique_ptr<fw::Profile> inner_;
    recording_backend& owner_;
  };

  // The constructor installs this object as the global backend and the destructor clears it. So
  // each instance governs firewall calls only for its own scope, and instances must not overlap.
  explicit recording_backend(fw::Backend& inner) : inner_(inner) { fw::set_backend(this); }
  ~recording_backend() override { fw::set_backend(nullptr); }
  int32_t open_profile(std::unique_ptr<fw::Profile>& out) override {
    std::unique_ptr<fw::Profile> inner;
    const int32_t r = inner_.open_profile(inner);
    // A wrapper is made only when the inner backend handed out a profile. Its result code is
    // returned unchanged, so an absent backend's error still reaches the helper.
    if (inner) out = std::make_unique<profile>(std::move(inner), *this);
    return r;
  }

  std::vector<std::string> calls;
  bool throw_on_read = false;

 private:
  fw::Backend& inner_;
};

std::string value(const std::string& key, const std::string& name) {
  reg::Value v;
  return reg::get_value(reg::HKEY_LOCAL_MACHINE, key, name, v) ? v.text : "<none>";
}

// Every successful start writes this text, then the image path.
const std::string kStarted = "CoCreateInstance ok\n\ncurrent process :";

TEST(Firewall, StartAndStopInTheStore) {
  TempRegistry registry;
  recording_backend backend(fw::store_backend());
  capture sink;
  firewall_helper first(&sink);
  const std::string path = first.image_path();
  ASSERT_FALSE(path.empty());
  // On the first run the application is not yet listed, so add_app is the only change recorded.
  // Its entry is stored as path followed by ":*:Enabled:bc_session".
  authorise_process(first, &sink, path);
  EXPECT_EQ(sink.text_, kStarted + path + "\n");
  EXPECT_EQ(value(kApps, path), path + ":*:Enabled:bc_session");
  EXPECT_EQ(backend.calls, std::vector<std::string>{"add_app"});
  EXPECT_TRUE(first.is_app_enabled(path));
  EXPECT_FALSE(first.is_port_open(20800));

  capture again;
  firewall_helper second(&again);
  authorise_process(second, &again, path);
  // A second helper on the same registry finds the application already enabled and writes the
  // extra "isEnableApp" line.
  EXPECT_EQ(again.text_, kStarted + path + "\nisEnableApp\n");

  // Ports opened at installation stay when the service stops.
  for (uint16_t port : kFirewallPorts) EXPECT_TRUE(second.open_port(port));
  EXPECT_EQ(value(kPorts, "20801:TCP"), "20801:TCP:*:Enabled:bc_session");
  // Removal succeeds once, then reports false because there is nothing left to remove.
  EXPECT_TRUE(second.remove_app(path));
  EXPECT_EQ(value(kApps, path), "<none>");
  EXPECT_FALSE(second.remove_app(path));
  for (uint16_t port : kFirewallPorts) EXPECT_TRUE(second.is_port_open(port));
}

TEST(Firewall, TheServiceLogReportAuthorisesForItsRun) {
  TempRegistry registry;
  std::string path;
  {
    // A report built with true authorises the process while it lives and removes the entry when
    // destroyed. One built with false adds nothing, so the list stays empty.
    C_log_report report(true);
    firewall_helper probe(nullptr);
    path = probe.image_path();
    EXPECT_TRUE(probe.is_app_enabled(path));
  }
  EXPECT_EQ(value(kApps, path), "<none>");
  {
    C_log_report plain(false);
  }
  EXPECT_EQ(reg::value_names(reg::HKEY_LOCAL_MACHINE, kApps).size(), 0u);
}

TEST(Firewall, Failures) {
  const std::string long_path(1025, 'p');
  const std::string absent_code = "CoCreateInstance error -2147221164\n";
  // Each row gives a backend, the path to authorise, whether lookups throw, the text expected
  // after the path line, the changes expected, and whether the application ends up enabled.
  const struct {
    const char* what;
    fw::Backend& backend;
    std::string path;  // "" with `own_path`: the process's image path
    bool own_path;
    bool throws;
    std::string text;  // after "\ncurrent process :<path>\n"
    std::vector<std::string> calls;
    bool authorised;
  } rows[] = {
      {"denied", fw::denied_backend(), "", true, false, "",
       {"add_app", "add_port 20800", "add_port 20802"}, false},
      {"absent", fw::absent_backend(), "", true, false, "", {}, false},
      {"empty path", fw::store_backend(), "", false, false, "", {}, false},
      {"1025 characters", fw::store_backend(), long_path, false, false, "path size error\n",
       {"add_port 20800", "add_port 20801", "add_port 20802"}, false},
      {"a path naming no file", fw::store_backend(), "/no/such/program", false, false,
       "put_ProcessImageFileName error 80070002\n", {"add_port 20800", "add_port 20801", "add_port 20802"},
       false},
      {"backend exception", fw::store_backend(), "", true, true, "\nauto_fw error\n", {}, false},
  };
  for (const auto& row : rows) {
    TempRegistry registry;
    // One port already open: it is left as it is.
    if (std::string(row.what) == "denied") {
      firewall_helper setup(nullptr);
      ASSERT_TRUE(setup.open_port(20801));
    }
    recording_backend backend(row.backend);
    backend.throw_on_read = row.throws;
    capture sink;
    firewall_helper helper(&sink);
    const std::string path = row.own_path ? helper.image_path() : row.path;
    authorise_process(helper, &sink, path);
    // With the absent backend, the opening line carries an error code instead of "ok".
    const std::string opening = &row.backend == &fw::absent_backend() ? absent_code : "CoCreateInstance ok\n";
    EXPECT_EQ(sink.text_, opening + "\ncurrent process :" + path + "\n" + row.text) << row.what;
    EXPECT_EQ(backend.calls, row.calls) << row.what;
    // Rows that throw skip these lookups, because app_enabled would throw again.
    if (!row.throws) {
      EXPECT_EQ(helper.is_app_enabled(path), row.authorised) << row.what;
      // No row leaves the application authorised, so each removal finds nothing to remove.
      EXPECT_FALSE(helper.remove_app(path)) << row.what;
    }
    // With no firewall present, the port and application calls each report failure.
    if (&row.backend == &fw::absent_backend()) {
      EXPECT_FALSE(helper.open_port(20800));
      EXPECT_FALSE(helper.is_port_open(20800));
      EXPECT_FALSE(helper.authorise_app(path));
    }
  }

  // The service starts and stops whatever the firewall does.
  TempRegistry registry;
  // A report is built and destroyed under each failing backend, with the denied one also throwing
  // on lookups. The loop passes as long as neither escapes with an exception.
  for (fw::Backend* b : {&fw::absent_backend(), &fw::denied_backend()}) {
    recording_backend backend(*b);
    backend.throw_on_read = b == &fw::denied_backend();
    C_log_report report(true);
  }
}

}  // namespace
}  // namespace livepeer
