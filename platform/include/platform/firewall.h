#pragma once
// The firewall stand-in: the Windows Firewall's current profile as the service used it (authorised
// applications, globally open ports), kept as records in the registry stand-in under HKLM
// kProfileKey. Linux's own firewall is not touched.
//
//   <kProfileKey>\AuthorizedApplications\List   value <image path> = "<image path>:*:Enabled:<name>"
//   <kProfileKey>\GloballyOpenPorts\List        value "<port>:TCP"  = "<port>:TCP:*:Enabled:<name>"
//
// Each add or remove is one registry write, atomic under the store's lock, so the installer and
// the service host may change the records at the same time. Results are HRESULT codes (0: done).
#include <cstdint>
#include <memory>
#include <string>

namespace platform::fw {

constexpr const char* kProfileKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile";

constexpr int32_t kOk = 0;
constexpr int32_t kFailed = int32_t(0x80004005);           // E_FAIL
constexpr int32_t kFileNotFound = int32_t(0x80070002);     // no such file, port or application
constexpr int32_t kAccessDenied = int32_t(0x80070005);
constexpr int32_t kClassNotRegistered = int32_t(0x80040154);  // no firewall at all

enum class Protocol { tcp, udp };

// The current profile.
class Profile {
 public:
  virtual ~Profile() = default;
  // kFileNotFound when the port has no record.
  virtual int32_t port_enabled(uint16_t port, Protocol protocol, bool& enabled) = 0;
  virtual int32_t add_port(uint16_t port, Protocol protocol, const std::string& name) = 0;
  // kFileNotFound when the application has no record.
  virtual int32_t app_enabled(const std::string& image, bool& enabled) = 0;
  // Naming an application: kFileNotFound unless `image` names a file.
  virtual int32_t check_image(const std::string& image) = 0;
  virtual int32_t add_app(const std::string& image, const std::string& name) = 0;
  virtual int32_t remove_app(const std::string& image) = 0;
};

// Where profiles come from.
class Backend {
 public:
  virtual ~Backend() = default;
  // The firewall manager's local policy's current profile, or the failure code.
  virtual int32_t open_profile(std::unique_ptr<Profile>& out) = 0;
};

// The records in the registry stand-in (the profile key is created on first use).
Backend& store_backend();
// For tests: no firewall (kClassNotRegistered), and one that reads the records but refuses every
// change (kAccessDenied).
Backend& absent_backend();
Backend& denied_backend();

// The backend profiles are opened from; null puts the store back. The backend must outlive its use.
void set_backend(Backend* backend);
Backend& backend();

}  // namespace platform::fw
