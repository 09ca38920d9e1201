/*
 * Keeps one download module per program id and stream id pair under a numeric handle, with a count
 * of how many callers share it. create needs start_amf to have made the RTMP service first; it
 * registers the stream with that service and starts the module on it. destroy and step both
 * compare the RTMP service's idle time with the idle rules, delay_limit and delay_last. These come
 * from the section given to set_rules, or else the class defaults. A stream is removed only once
 * it is unused and idle long enough. The constructor makes the UPnP gateway, and every module
 * receives it through its create parameters.
 */
#include "service/livepeer.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "rtmp/amf_service.h"
#include "net/config_session.h"
#include "module/download_module.h"
#include "peers/upnp_gateway.h"

namespace livepeer {
namespace {

// Empty unless set_livepeer_factory was called; make_livepeer then falls back to create_livepeer.
std::function<I_livepeer*()> g_factory;

// Handles are ids that no later module of this process gets again, so a page holding a stale
// handle can never reach another stream's module. 0 stays "failure".
std::atomic<uint32_t> g_next_handle{1};

}  // namespace

C_livepeer::C_livepeer(livepeer_parts parts) : parts_(std::move(parts)) {
  gateway_.reset(parts_.make_upnp_gateway ? parts_.make_upnp_gateway() : create_upnp_gateway());
}

C_livepeer::~C_livepeer() {
  // Modules go first: their teardown still uses the gateway and the RTMP service.
  std::vector<uint32_t> handles;
  for (const auto& entry : modules_) handles.push_back(entry.first);
  for (uint32_t h : handles) {
    // destroy counts the uses down to zero. It answers 0 even when the idle rules keep the module,
    // so the erase below removes it in every case.
    while (destroy(h) != 0) {
    }
    modules_.erase(h);
  }
  amf_.reset();
  rules_.reset();
  gateway_.reset();
}

uint16_t C_livepeer::start_amf(uint16_t port) {
  // The service is made once; a later call reuses it and asks it to listen again from the given
  // port.
  if (!amf_) amf_.reset(parts_.make_amf_service ? parts_.make_amf_service() : create_amf_service());
  return amf_ ? amf_->listen_from(port) : 0;
}

std::map<uint32_t, C_livepeer::module_entry>::iterator C_livepeer::find(const stream_ids& ids) {
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    const create_params& p = it->second.module->params();
    // Matches on both ids; with a duplicate, the lowest handle wins.
    if (p.program_id == ids.program_id && p.stream_id == ids.stream_id) return it;
  }
  return modules_.end();
}

int32_t C_livepeer::rule(const char* key, int32_t def) const {
  // Without set_rules every key answers its default, for example 5000 ms for delay_limit.
  return rules_ ? rules_->get_int(key, def) : def;
}

int C_livepeer::idle_ms(const C_download_module& m) const {
  // -1 without an RTMP service; destroy and step treat a negative idle time as still playing.
  return amf_ ? amf_->idle_ms(m.ids()) : -1;
}

int64_t C_livepeer::use_count(uint32_t handle) const {
  auto it = modules_.find(handle);
  return it == modules_.end() ? -1 : int64_t(it->second.use_count);
}

uint32_t C_livepeer::create(const create_params& params) {
  if (!amf_) return 0;
  const stream_ids ids{params.program_id, params.stream_id};
  auto it = find(ids);
  if (it != modules_.end()) {
    // A second create for the same stream shares the module: the use count goes from 1 to 2, the
    // same handle comes back, and the new params are ignored.
    ++it->second.use_count;
    return it->first;
  }
  create_params copy = params;
  // The gateway stays owned by the registry; the destructor frees every module before it.
  copy.upnp_gateway = gateway_.get();
  std::unique_ptr<C_download_module> module(
      parts_.make_module ? parts_.make_module(copy) : new (std::nothrow) C_download_module(copy));
  if (!module) return 0;
  amf_->add_stream(ids);
  module->start(amf_.get());
  uint32_t handle;
  do {
    handle = g_next_handle.fetch_add(1);
  } while (handle == 0 || modules_.count(handle));
  module_entry& entry = modules_[handle];
  entry.module = std::move(module);
  entry.use_count = 1;
  return handle;
}

uint32_t C_livepeer::destroy(uint32_t handle) {
  auto it = modules_.find(handle);
  if (it == modules_.end()) return 0;
  module_entry& entry = it->second;
  // Example: a count of 2 becomes 1 and is answered. A count of 1 becomes 0 and falls through to
  // the idle check. A count already 0, from a module the rules kept earlier, is not decremented
  // and is checked again.
  if (entry.use_count > 0 && --entry.use_count > 0) return entry.use_count;

  const int32_t delay_limit = rule("delay_limit", kDefaultDelayLimit);
  const int32_t delay_last = rule("delay_last", kDefaultDelayLast);
  const int idle = idle_ms(*entry.module);
  // Still playing, unknown to the RTMP service, or idle for too short a time: kept for step.
  if (idle < 0 || idle <= delay_limit || (modules_.size() < 2 && idle <= delay_last)) return 0;

  amf_->remove_stream(entry.module->ids());
  modules_.erase(it);
  return 0;
}

bool C_livepeer::query_state(const stream_ids& ids, runtime_output& out) {
  if (!amf_) return false;
  auto it = find(ids);
  if (it == modules_.end()) return false;
  it->second.module->fill_runtime_info(out);
  return true;
}

bool C_livepeer::query_parameters(const stream_ids& ids, char* buffer, uint32_t size) {
  auto it = find(ids);
  if (it == modules_.end() || !buffer) return false;
  const std::string& text = it->second.module->params().parameter_text;
  // The buffer must hold the NUL too: a size of 10 takes at most 9 characters.
  if (text.size() >= size) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  return true;
}

bool C_livepeer::step() {
  bool work = gateway_ && gateway_->step();
  for (auto it = modules_.begin(); it != modules_.end();) {
    // Moved on first: the module may be released below.
    const uint32_t handle = it->first;
    C_download_module& module = *it->second.module;
    ++it;
    if (module.step()) work = true;
    const int32_t delay_limit = rule("delay_limit", kDefaultDelayLimit);
    const int32_t delay_last = rule("delay_last", kDefaultDelayLast);
    const int idle = idle_ms(module);
    if (idle < 0 || idle <= delay_limit) continue;
    // Uses the same test as destroy. A module idle past the rules loses every use, even uses
    // callers still hold, because destroy is called until the count is 0, and that last call
    // erases it. The erase cannot disturb the loop, since it already points past this entry.
    if (modules_.size() >= 2 || idle > delay_last) {
      while (destroy(handle) != 0) {
      }
    }
  }
  if (amf_ && amf_->step()) work = true;
  return work;
}

I_config_session* C_livepeer::set_rules(I_config_session* section) {
  // A null section keeps the current rules and answers them, null when none were set.
  if (section) rules_.reset(new C_config_session(*section));
  return rules_.get();
}

C_livepeer* create_livepeer() { return new (std::nothrow) C_livepeer(); }

void set_livepeer_factory(std::function<I_livepeer*()> factory) { g_factory = std::move(factory); }

I_livepeer* make_livepeer() { return g_factory ? g_factory() : create_livepeer(); }

}  // namespace livepeer
