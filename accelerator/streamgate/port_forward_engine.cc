/*
 * Runs UPnP gateway discovery, the addition of one port mapping and its deletion, each on a worker
 * thread started through start(). The running flags, gateway URL, service type and mapping records
 * are shared under mutex_, and finish() clears a flag and wakes changed_. Discovery fills
 * control_url_ and service_type_; adding and deleting send nothing without them. Adding records an
 * accepted mapping in to_delete_, and deletion waits until neither discovery nor adding runs.
 */
#include "port_forward_engine.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <pthread.h>

#include <cstdlib>

namespace {

// How long upnpDiscover waits for gateway answers, in milliseconds.
constexpr int kDiscoveryDelayMs = 2000;

}  // namespace

CPortForwardEngine::CPortForwardEngine(IObserver* observer) : observer_(observer) {}

CPortForwardEngine::~CPortForwardEngine() { wait_all(); }

void CPortForwardEngine::wait_all() {
  // Discovery may start the adding worker, and deletion waits for both: join in this order.
  for (std::thread* t : {&discovery_thread_, &adding_thread_, &deleting_thread_}) {
    std::thread worker;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The thread is moved out under the lock but joined without it, so a worker can still take
      // the mutex in finish() while being joined.
      worker = std::move(*t);
    }
    if (worker.joinable()) worker.join();
  }
}

bool CPortForwardEngine::start(bool& running, std::thread& thread,
                               void (CPortForwardEngine::*worker)()) {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running) return false;
    finished = std::move(thread);
    running = true;
  }
  // The earlier worker of this kind has cleared its flag: it is ending or has ended.
  if (finished.joinable()) finished.join();
  std::thread started;
  try {
    // When creation fails, the flag is cleared and waiters are woken, so a later start of this
    // kind can run.
    started = std::thread(worker, this);
  } catch (const std::system_error&) {
    finish(running);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  thread = std::move(started);
  return true;
}

void CPortForwardEngine::finish(bool& running) {
  std::lock_guard<std::mutex> lock(mutex_);
  running = false;
  // Wakes a deletion worker that waits for discovery and adding to end.
  changed_.notify_all();
}

bool CPortForwardEngine::start_discovery() {
  return start(discovering_, discovery_thread_, &CPortForwardEngine::discovery_worker);
}

bool CPortForwardEngine::start_adding(const mapping_record& mapping) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before overwriting to_add_, so a running addition is not handed a different mapping.
    if (adding_) return false;
    to_add_ = mapping;
  }
  return start(adding_, adding_thread_, &CPortForwardEngine::adding_worker);
}

bool CPortForwardEngine::start_deleting() {
  return start(deleting_, deleting_thread_, &CPortForwardEngine::deleting_worker);
}

void CPortForwardEngine::discovery_worker() {
  pthread_setname_np(pthread_self(), "DevInfo");
  const char* multicast_if = std::getenv("ORVO_UPNP_MULTICAST_IF");
  if (multicast_if && !*multicast_if) multicast_if = nullptr;
  // With an interface named, only what answers there counts: no devices remembered by a local
  // minissdpd, which may know the real network's gateway.
  const char* minissdpd = multicast_if ? "" : nullptr;
  int error = 0;
  UPNPDev* devices = upnpDiscover(kDiscoveryDelayMs, multicast_if, minissdpd, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  // Success means the search ran, even when no gateway answered.
  bool success = devices != nullptr || error == UPNPDISCOVER_SUCCESS;
  if (devices) {
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_address[64] = {0};
    int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof lan_address);
    // A discovery that finds no usable gateway leaves the one stored by an earlier discovery in
    // place.
    if ((found == 1 || found == 2) && urls.controlURL && data.first.servicetype[0]) {
      std::lock_guard<std::mutex> lock(mutex_);
      control_url_ = urls.controlURL;
      service_type_ = data.first.servicetype;
    }
    // urls is filled only when a device was chosen, so it is freed only then.
    if (found != 0) FreeUPNPUrls(&urls);
    freeUPNPDevlist(devices);
  }
  // The callback runs before the flag clears, so a deletion waiting on discovery goes on only
  // after the observer returns.
  if (observer_) observer_->on_discovery_done(success);
  finish(discovering_);
}

void CPortForwardEngine::adding_worker() {
  pthread_setname_np(pthread_self(), "AddMap");
  std::string control_url, service_type;
  mapping_record m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    control_url = control_url_;
    service_type = service_type_;
    m = to_add_;
  }
  // Without a discovered gateway or a mapping, the worker ends without sending anything.
  if (!control_url.empty() && !m.empty()) {
    // Lease 0: for as long as the gateway runs.
    int r = UPNP_AddPortMapping(control_url.c_str(), service_type.c_str(), m.external_port.c_str(),
                                m.internal_port.c_str(), m.internal_client.c_str(),
                                m.description.c_str(), m.protocol.c_str(), nullptr, "0");
    if (r == UPNPCOMMAND_SUCCESS) {
      std::lock_guard<std::mutex> lock(mutex_);
      added_ = true;
      to_delete_ = m;
    }
  }
  finish(adding_);
}

void CPortForwardEngine::deleting_worker() {
  pthread_setname_np(pthread_self(), "DelMap");
  std::string control_url, service_type;
  mapping_record m;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting on the worker thread, not in start_deleting, keeps the caller from blocking.
    changed_.wait(lock, [this] { return !discovering_ && !adding_; });
    control_url = control_url_;
    service_type = service_type_;
    // Only a mapping that this engine made: a refused one may belong to another host.
    if (added_) m = to_delete_;
  }
  if (!control_url.empty() && !m.empty()) {
    int r = UPNP_DeletePortMapping(control_url.c_str(), service_type.c_str(), m.external_port.c_str(),
                                   m.protocol.c_str(), nullptr);
    if (r == UPNPCOMMAND_SUCCESS) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A refused deletion leaves added_ set, so a later start_deleting tries again.
      added_ = false;
    }
  }
  finish(deleting_);
}
