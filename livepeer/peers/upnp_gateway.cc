/*
 * Holds the modules' port-mapping requests until a UPnP client exists, then passes them on and
 * routes the client's notices back. When a probe host is set, step makes one TCP connect to it,
 * and i_onConnect makes the client for the local address of that connection. From then on each
 * step runs the client and hands over the waiting requests. Callers only ever see their own
 * handles: records_ keeps each request's port, protocol and handler by handle, and handed_ maps
 * the client's ids back to those handles. A failed probe is retried after the growing pause.
 */
#include "peers/upnp_gateway.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "net/net_helpers.h"
#include "peers/upnp_client.h"
#include "platform/clock.h"

namespace livepeer {

namespace {

std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// An unset or empty variable leaves its field empty, which turns off the probe or the reports.
upnp_settings upnp_settings::from_environment() {
  upnp_settings s;
  s.probe = setting("ORVO_LIVE_UPNP_PROBE");
  s.report_host = setting("ORVO_LIVE_UPNP_REPORT_HOST");
  return s;
}

C_upnp_gateway::C_upnp_gateway(upnp_settings settings, upnp_client_factory make_client,
                               tcp_module_factory make_tcp)
    : settings_(std::move(settings)),
      make_client_(std::move(make_client)),
      make_tcp_(std::move(make_tcp)) {
  // Without a given factory the real C_upnp is made. The report host is fixed here from the
  // settings, while report_url_ is read only when the client is made.
  if (!make_client_) {
    const std::string report = settings_.report_host.empty()
                                   ? std::string()
                                   : settings_.report_host + ":5252/upnp_log";
    make_client_ = [report](uint32_t local_ip, const std::string& report_url) {
      upnp_client_options options;
      options.report_url = report_url;
      options.default_report = report;
      return std::unique_ptr<I_upnp_client>(new (std::nothrow) C_upnp(local_ip, options));
    };
  }
}

// The client goes first, so its destructor can delete the router mappings while the handlers are
// still known. The pending probe connect is closed before its engine goes.
C_upnp_gateway::~C_upnp_gateway() {
  client_.reset();
  records_.clear();
  handed_.clear();
  waiting_.clear();
  if (probe_tcp_ && pending_) probe_tcp_->close(pending_);
  probe_tcp_.reset();
}

bool C_upnp_gateway::step() {
  bool work = false;
  const uint32_t now = platform::GetTickCount();
  // A probe starts only when a host is set, none is under way or done (probe_state_ is empty), and
  // the retry pause has run out.
  if (!settings_.probe.empty() && probe_state_.empty() && !pause_.waiting(now)) {
    if (!probe_tcp_) {
      probe_tcp_ = make_tcp_module(make_tcp_, this);
      if (probe_tcp_) probe_tcp_->start_engine(true);
    }
    if (probe_tcp_) {
      uint32_t ip = 0;
      uint16_t port = 0;
      // A probe string that cannot be parsed gets no connect and counts as a failure, like a
      // refused connect.
      if (parse_host_port(settings_.probe, ip, port))
        pending_ = probe_tcp_->connect_to(ip, port, 0, 0, nullptr, kProbeTimeout);
      if (pending_) {
        probe_state_ = "connecting";
        work = true;
      } else {
        pause_.failed(now);
      }
    }
  }
  if (probe_tcp_) {
    work = probe_tcp_->poll() || work;
    // The probe engine is released here rather than in i_onConnect, which is a callback of that
    // engine.
    if (probe_finished_) {
      probe_tcp_.reset();
      probe_finished_ = false;
    }
  }
  if (client_) {
    work = client_->run() || work;
    // Requests queued before the client existed, or refused by it, are offered again on every
    // pass.
    hand_over();
  }
  return work;
}

void C_upnp_gateway::hand_over() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // A request the client refuses stays in waiting_ in its order. An accepted one moves to
    // handed_ under the client's id.
    const request& r = records_[*it];
    const upnp_mapping_t id = client_->add_mapping(r.port, r.protocol, this);
    if (!id) {
      ++it;  // refused: it keeps waiting
      continue;
    }
    handed_[id] = *it;
    it = waiting_.erase(it);
  }
}

void C_upnp_gateway::i_onConnect(socket_t s, conn_t pending, void*) {
  // A connect result that is stale or arrives in another state is closed and ignored.
  if (pending != pending_ || probe_state_ != "connecting") {
    if (s >= 0) ::close(s);
    return;
  }
  pending_ = 0;
  // A negative socket means the connect failed, so no client is made. The state goes back to ""
  // and the pause grows, so a later step tries again.
  if (s >= 0) {
    // Only the local end of the connection matters: nothing is ever sent to the probe host.
    uint32_t ip = 0;
    uint16_t port = 0;
    // The client is bound to the local end of the probe connection, the address that reached the
    // network.
    if (local_address(s, ip, port)) client_ = make_client_(ip, report_url_);
    ::close(s);
    probe_finished_ = true;
  }
  probe_state_ = client_ ? "connected" : "";
  if (client_)
    pause_.succeeded();
  else
    pause_.failed(platform::GetTickCount());
}

upnp_mapping_t C_upnp_gateway::map_port(uint16_t port, int protocol, I_upnp_handler* handler) {
  // Handles only grow, so a handle given back is never handed out again.
  if (next_ == 0) return 0;
  const upnp_mapping_t handle = next_++;
  records_[handle] = request{port, protocol, handler};
  // Before the client exists a request always gets a handle and waits for hand_over.
  if (!client_) {
    waiting_.push_back(handle);
    return handle;
  }
  const upnp_mapping_t id = client_->add_mapping(port, protocol, this);
  // With a client present, a refusal is passed straight to the caller and leaves no record.
  if (!id) {
    records_.erase(handle);
    return 0;
  }
  handed_[id] = handle;
  return handle;
}

void C_upnp_gateway::unmap_port(upnp_mapping_t handle) {
  // A waiting request never reached the client, so dropping the local records is enough.
  auto w = std::find(waiting_.begin(), waiting_.end(), handle);
  if (w != waiting_.end()) {
    waiting_.erase(w);
    records_.erase(handle);
    return;
  }
  // handed_ is keyed by the client's id, so finding a handle takes a linear search.
  for (auto it = handed_.begin(); it != handed_.end(); ++it) {
    if (it->second != handle) continue;
    const upnp_mapping_t id = it->first;
    handed_.erase(it);
    records_.erase(handle);
    client_->remove_mapping(id);
    return;
  }
}

uint32_t C_upnp_gateway::external_ip() { return client_ ? client_->external_ip() : 0; }

void C_upnp_gateway::on_port_mapped(upnp_mapping_t client_mapping, uint16_t external_port,
                                    bool ok) {
  // Notices for ids no longer in handed_ (already unmapped) are dropped. The handler is told the
  // caller's handle, not the client's id.
  auto it = handed_.find(client_mapping);
  if (it == handed_.end()) return;
  const upnp_mapping_t handle = it->second;
  auto r = records_.find(handle);
  if (r != records_.end() && r->second.handler)
    r->second.handler->on_port_mapped(handle, external_port, ok);
}

I_upnp_gateway* create_upnp_gateway() {
  return new (std::nothrow) C_upnp_gateway(upnp_settings::from_environment());
}

}  // namespace livepeer
