#pragma once
// The registry of live streams: one download module per stream, shared by use count, the local
// RTMP service that plays them, the UPnP gateway every module maps its peer port through, and the
// idle rules that decide when a stream no longer in use is torn down.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "module/create_params.h"
#include "net/runtime_info.h"
#include "net/stream_ids.h"

namespace livepeer {

class I_amf_service;
class I_config_session;
class I_upnp_gateway;
class C_config_session;
class C_download_module;

class I_livepeer {
 public:
  virtual ~I_livepeer() = default;
  // The RTMP port actually listened on (the given one or the next free one), 0 on failure.
  virtual uint16_t start_amf(uint16_t port) = 0;
  virtual uint32_t create(const create_params& params) = 0;  // module handle, 0 on failure
  virtual uint32_t destroy(uint32_t handle) = 0;             // remaining use count
  // Fills `out` (whose record the caller cleared) for the stream; false when there is none.
  virtual bool query_state(const stream_ids& ids, runtime_output& out) = 0;
  // Copies the stream's last parameter text with its NUL when it is shorter than `size`.
  virtual bool query_parameters(const stream_ids& ids, char* buffer, uint32_t size) = 0;
  virtual bool step() = 0;
  // Keeps a copy of the section as the idle rules; answers the copy (owned by the registry).
  virtual I_config_session* set_rules(I_config_session* section) = 0;
};

// The parts the registry makes for itself; tests put fakes in their place.
struct livepeer_parts {
  std::function<C_download_module*(const create_params&)> make_module;
  std::function<I_amf_service*()> make_amf_service;
  std::function<I_upnp_gateway*()> make_upnp_gateway;
};

class C_livepeer : public I_livepeer {
 public:
  static constexpr int32_t kDefaultDelayLimit = 5000;   // ms
  static constexpr int32_t kDefaultDelayLast = 300000;  // ms

  // Empty functions in `parts` stand for the real parts. The gateway is made here.
  explicit C_livepeer(livepeer_parts parts = {});
  ~C_livepeer() override;
  C_livepeer(const C_livepeer&) = delete;
  C_livepeer& operator=(const C_livepeer&) = delete;

  uint16_t start_amf(uint16_t port) override;
  uint32_t create(const create_params& params) override;
  uint32_t destroy(uint32_t handle) override;
  bool query_state(const stream_ids& ids, runtime_output& out) override;
  bool query_parameters(const stream_ids& ids, char* buffer, uint32_t size) override;
  bool step() override;
  I_config_session* set_rules(I_config_session* section) override;

  size_t module_count() const { return modules_.size(); }
  // The use count of a handle's module; -1 when the handle names none.
  int64_t use_count(uint32_t handle) const;

 private:
  struct module_entry {
    std::unique_ptr<C_download_module> module;
    uint32_t use_count = 0;
  };

  std::map<uint32_t, module_entry>::iterator find(const stream_ids& ids);
  int32_t rule(const char* key, int32_t def) const;
  int idle_ms(const C_download_module& m) const;

  livepeer_parts parts_;
  std::map<uint32_t, module_entry> modules_;  // by handle, in creation order
  std::unique_ptr<I_amf_service> amf_;
  std::unique_ptr<C_config_session> rules_;
  std::unique_ptr<I_upnp_gateway> gateway_;
};

C_livepeer* create_livepeer();

// Tests replace the factory; an empty function restores create_livepeer.
void set_livepeer_factory(std::function<I_livepeer*()> factory);
I_livepeer* make_livepeer();

}  // namespace livepeer
