/*
 * Models a firewall profile kept as string values under two registry keys, one for authorised
 * program images and one for open ports. Each value holds a "<what>:<scope>:<status>:<name>"
 * record. backend() returns the Backend given to set_backend, or the writable store when none was
 * given. open_profile yields a profile whose write calls return kAccessDenied when the store is
 * read-only, while absent_backend yields no profile at all.
 */
#include "platform/firewall.h"

#include <sys/stat.h>

#include <atomic>
#include <vector>

#include "platform/registry.h"

namespace platform::fw {
namespace {

const std::string kApps = std::string(kProfileKey) + "\\AuthorizedApplications\\List";
const std::string kPorts = std::string(kProfileKey) + "\\GloballyOpenPorts\\List";

// Builds the value name for a port entry, which is also the record's <what> part. For example,
// 8080 over TCP gives "8080:TCP".
std::string port_name(uint16_t port, Protocol protocol) {
  return std::to_string(port) + (protocol == Protocol::tcp ? ":TCP" : ":UDP");
}

// "<what>:<scope>:<status>:<name>", read from the right: <what> may hold colons.
bool record_enabled(const std::string& data) {
  // Positions of the last three colons, rightmost first. For example, "C:\app.exe:*:Enabled:App"
  // gives the colons before App, Enabled and *, so the status is the text between colons[1] and
  // colons[0].
  std::vector<size_t> colons;
  for (size_t i = data.size(); i-- > 0 && colons.size() < 3;)
    if (data[i] == ':') colons.push_back(i);
  // Fewer than three colons is not a record, so it counts as disabled.
  if (colons.size() < 3) return false;
  return data.compare(colons[1] + 1, colons[0] - colons[1] - 1, "Enabled") == 0;
}

// A missing value and a value that is not a string both report kFileNotFound, and enabled is left
// untouched in that case.
int32_t read_record(const std::string& key, const std::string& name, bool& enabled) {
  reg::Value value;
  if (!reg::get_value(reg::HKEY_LOCAL_MACHINE, key, name, value) || value.type != reg::REG_SZ)
    return kFileNotFound;
  enabled = record_enabled(value.text);
  return kOk;
}

int32_t write_record(const std::string& key, const std::string& name, const std::string& data) {
  return reg::set_value(reg::HKEY_LOCAL_MACHINE, key, name, reg::Value::sz(data)) ? kOk : kFailed;
}

class store_profile : public Profile {
 public:
  explicit store_profile(bool writable) : writable_(writable) {}

  int32_t port_enabled(uint16_t port, Protocol protocol, bool& enabled) override {
    return read_record(kPorts, port_name(port, protocol), enabled);
  }
  int32_t add_port(uint16_t port, Protocol protocol, const std::string& name) override {
    if (!writable_) return kAccessDenied;
    const std::string what = port_name(port, protocol);
    // Always writes scope * and status Enabled, with the caller's name last.
    return write_record(kPorts, what, what + ":*:Enabled:" + name);
  }
  int32_t app_enabled(const std::string& image, bool& enabled) override {
    return read_record(kApps, image, enabled);
  }
  // Only an existing regular file passes; a directory or a failed stat gives kFileNotFound. This
  // works on read-only profiles too.
  int32_t check_image(const std::string& image) override {
    struct stat st;
    return ::stat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? kOk : kFileNotFound;
  }
  int32_t add_app(const std::string& image, const std::string& name) override {
    if (!writable_) return kAccessDenied;
    return write_record(kApps, image, image + ":*:Enabled:" + name);
  }
  int32_t remove_app(const std::string& image) override {
    if (!writable_) return kAccessDenied;
    // Any failed delete reports kFileNotFound, whatever the cause.
    return reg::delete_value(reg::HKEY_LOCAL_MACHINE, kApps, image) ? kOk : kFileNotFound;
  }

 private:
  bool writable_;
};

class store : public Backend {
 public:
  explicit store(bool writable) : writable_(writable) {}
  // A writable store creates the profile key if it is missing. A read-only store opens a profile
  // even when the key is absent.
  int32_t open_profile(std::unique_ptr<Profile>& out) override {
    if (writable_ && !reg::key_exists(reg::HKEY_LOCAL_MACHINE, kProfileKey) &&
        !reg::create_key(reg::HKEY_LOCAL_MACHINE, kProfileKey))
      return kFailed;
    out = std::make_unique<store_profile>(writable_);
    return kOk;
  }

 private:
  bool writable_;
};

class absent : public Backend {
 public:
  int32_t open_profile(std::unique_ptr<Profile>& out) override {
    // Clears out, so a caller never holds an earlier profile alongside the error.
    out.reset();
    return kClassNotRegistered;
  }
};

// Null makes backend() fall back to store_backend().
std::atomic<Backend*> g_backend{nullptr};

}  // namespace

Backend& store_backend() {
  // Built on first use and shared by every later call.
  static store instance(true);
  return instance;
}

Backend& denied_backend() {
  static store instance(false);
  return instance;
}

Backend& absent_backend() {
  static absent instance;
  return instance;
}

void set_backend(Backend* b) { g_backend = b; }

Backend& backend() {
  Backend* b = g_backend;
  return b ? *b : store_backend();
}

}  // namespace platform::fw
