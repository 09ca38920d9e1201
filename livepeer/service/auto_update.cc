/*
 * Runs a self-update as a state machine whose states are strings, advanced by step and by the
 * socket callbacks of a shared TCP engine. Name resolution and installation run on a worker
 * thread, which takes update_message jobs from jobs_ and returns them through results_; everything
 * else stays on the calling thread. The path is: start the worker, resolve the page host, fetch
 * the page and read the offered version and url, resolve the package host, fetch the package,
 * fetch its signature from the same host when a key was loaded, then queue the install. Only one
 * transfer exists at a time in request_. A failed connect, send or transfer is retried after a
 * pause.
 */
#include "service/auto_update.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "net/http_request.h"
#include "net/http_response.h"
#include "net/net_helpers.h"
#include "net/retry_pause.h"
#include "net/spawn_thread.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace livepeer {

// A job for the worker and, once done, its result.
struct update_message {
  enum kind_t { kResolve = 1, kInstall = 2 };
  kind_t kind = kResolve;
  // Set by the worker just before it pushes the message onto results_.
  bool done = false;
  std::string text;  // resolve: the address
  uint32_t ip = 0;
  uint16_t port = 0;
  install_job job;      // install
  std::string outcome;  // install: install_package's result
};

// The one transfer in progress: the page, the package or its signature.
struct update_request {
  std::string address;
  uint32_t ip = 0;
  uint16_t port = 0;
  conn_t conn = 0;  // pending or open; 0 while none
  bool waiting = false;  // a new attempt is due once the pause is over
  retry_pause pause{C_auto_update::kRetryPause, C_auto_update::kRetryPause};
  std::unique_ptr<http_response> response;
  std::string body;
};

namespace {

// The library's own file holds the code of this function.
std::string own_library_path() {
  std::string path;
  // An unknown path gives "", and product_version then returns 0.
  if (!module_path_of(reinterpret_cast<const void*>(&own_library_path), path)) return "";
  return path;
}

int32_t product_version(const std::string& path) {
  std::string version;
  if (path.empty() || !file_product_version(path, version)) return 0;
  // Only leading digits count: "12.3" gives 12, and text that does not start with a digit gives 0.
  return int32_t(atoi(version.c_str()));
}

// The package address with ".sig" added before its query.
std::string signature_address(const std::string& package) {
  const size_t q = package.find('?');
  if (q == std::string::npos) return package + ".sig";
  return package.substr(0, q) + ".sig" + package.substr(q);
}

}  // namespace

std::string update_page_address() {
  const char* host = getenv("ORVO_LIVE_UPDATE_HOST");
  if (!host || !*host) return "";
  return std::string("http://") + host + "/bc_core_update.htm?";
}

C_auto_update::C_auto_update(const std::string& page_address, I_tcpModule* engine,
                             const std::string& library_path, hooks worker_hooks)
    : page_address_(page_address),
      engine_(engine),
      library_path_(library_path.empty() ? own_library_path() : library_path),
      hooks_(std::move(worker_hooks)) {
  current_version_ = product_version(library_path_);
  // Each default hook is set only when the caller supplied none.
  if (!hooks_.resolve) hooks_.resolve = [](const std::string& a, uint32_t& ip, uint16_t& port) {
    return parse_host_port(a, ip, port);
  };
  if (!hooks_.install) hooks_.install = [](const install_job& job) { return install_package(job); };
  const char* key_path = getenv("ORVO_LIVE_UPDATE_KEY");
  // The key is read only when there is a page to fetch. With no key set, key_ stays empty and the
  // package is installed without a signature.
  if (!page_address_.empty() && key_path && *key_path) {
    update_key key;
    // A key that cannot be used must not turn into updates without a check: no package is
    // installed, while the page (and its rules) is still read.
    if (load_update_key(key_path, key))
      key_ = key;
    else
      unusable_key_ = key_path;
  }
}

C_auto_update::~C_auto_update() {
  // The connection is closed first. The destructor then waits for the worker to lower its count,
  // since the worker still pushes a job it holds before ending. Only then are the messages left in
  // both queues deleted.
  end_request();
  run_ = false;
  while (worker_count_ > 0) platform::Sleep(1);
  for (lockfree_queue* q : {&jobs_, &results_})
    while (void* m = q->pop()) delete static_cast<update_message*>(m);
}

unsigned C_auto_update::worker_main(void* self) {
  static_cast<C_auto_update*>(self)->work();
  return 0;
}

void C_auto_update::work() {
  // step waits for this flag before queueing the first resolution.
  worker_running_ = true;
  update_message* held = nullptr;
  while (run_) {
    // A held job survives across loop passes, so a failed resolution retries the same message
    // after kRetryPause.
    if (!held) held = static_cast<update_message*>(jobs_.pop());
    if (!held) {
      platform::Sleep(1);
      continue;
    }
    if (held->kind == update_message::kResolve) {
      if (!hooks_.resolve(held->text, held->ip, held->port)) {
        pause(kRetryPause);
        continue;
      }
    } else {
      held->outcome = hooks_.install(held->job);
    }
    held->done = true;
    if (!results_.push(held)) delete held;
    held = nullptr;
  }
  // A job still held when the run flag drops goes to results_, for the destructor to delete.
  if (held && !results_.push(held)) delete held;
  --worker_count_;
}

// Sleeps in slices, so that clearing the run flag is noticed at once.
void C_auto_update::pause(uint32_t ms) {
  const uint32_t start = platform::GetTickCount();
  while (run_ && platform::GetTickCount() - start < ms) platform::Sleep(10);
}

bool C_auto_update::step() {
  if (state_ == "not_start") {
    // With no page address the update never leaves "not_start".
    if (page_address_.empty()) return false;
    run_ = true;
    // The count is raised before the spawn so the destructor waits for the thread. It is lowered
    // again on failure, and the spawn is retried on the next step.
    ++worker_count_;
    if (spawn_thread(&worker_main, this, kWorkerStack) != 0)
      state_ = "thread_started";
    else
      --worker_count_;
    return false;
  }
  if (state_ == "thread_started") {
    if (worker_running_) {
      queue_resolve(page_address_);
      state_ = "get_version_name_server";
    }
    return false;
  }
  // With no package address, "version_ack" is final: the page offered nothing newer.
  if (state_ == "version_ack" && !package_address_.empty()) {
    // An unusable key ends the update before any package is fetched.
    if (!unusable_key_.empty()) {
      install_failed("key", "cannot use the update key " + unusable_key_);
      return false;
    }
    queue_resolve(package_address_);
    state_ = "get_file_server";
    return false;
  }
  if (request_ && request_->waiting && !request_->pause.waiting(platform::GetTickCount())) {
    request_->waiting = false;
    connect();
  }
  // At most one worker result is taken per step.
  if (void* m = results_.pop()) take_result(static_cast<update_message*>(m));
  return false;
}

void C_auto_update::queue_resolve(const std::string& address) {
  auto* m = new (std::nothrow) update_message();
  if (!m) return;
  m->kind = update_message::kResolve;
  m->text = address;
  if (!jobs_.push(m)) delete m;
}

void C_auto_update::queue_install(std::string signature) {
  auto* m = new (std::nothrow) update_message();
  if (!m) return;
  m->kind = update_message::kInstall;
  m->job.library_path = library_path_;
  m->job.offered_version = offered_version_;
  m->job.package = std::move(package_);
  // The move leaves package_ in an unspecified state; clearing it makes it empty for held_bytes
  // and later reuse.
  package_.clear();
  m->job.key = key_;
  m->job.signature = std::move(signature);
  if (!jobs_.push(m)) delete m;
  state_ = "update_file";
}

void C_auto_update::take_result(update_message* m) {
  // The message is freed on every path out of this method.
  std::unique_ptr<update_message> owned(m);
  if (m->kind == update_message::kInstall) {
    // An empty outcome means the install succeeded; any other text is the failure reason.
    if (m->outcome.empty())
      state_ = "new_version_updated";
    else
      install_failed(m->outcome);
    return;
  }
  // A resolution result is matched to the current state; one arriving in any other state is
  // dropped.
  if (state_ == "get_version_name_server") {
    start_request(page_address_, m->ip, m->port);
    state_ = "version_server_connecting";
  } else if (state_ == "get_file_server") {
    start_request(package_address_, m->ip, m->port);
    state_ = "get_new_version";
  }
}

void C_auto_update::start_request(const std::string& address, uint32_t ip, uint16_t port) {
  end_request();
  request_ = std::make_unique<update_request>();
  request_->address = address;
  request_->ip = ip;
  request_->port = port;
  connect();
}

void C_auto_update::connect() {
  // Every attempt, including each retry, starts with a fresh parser and an empty body.
  request_->response = std::make_unique<http_response>();
  request_->body.clear();
  // The request object is the context, which i_onConnect compares to reject events from earlier
  // requests.
  request_->conn = engine_ ? engine_->connect_to(request_->ip, request_->port, 0, 0, request_.get(),
                                                 kConnectTimeout)
                           : 0;
  if (!request_->conn) retry_later();
}

void C_auto_update::retry_later() {
  if (request_->conn && engine_) engine_->close(request_->conn);
  request_->conn = 0;
  request_->waiting = true;
  // step calls connect again once this pause has passed.
  request_->pause.failed(platform::GetTickCount());
}

void C_auto_update::end_request() {
  if (request_ && request_->conn && engine_) engine_->close(request_->conn);
  request_.reset();
}

void C_auto_update::finish(const std::string& state) {
  end_request();
  state_ = state;
}

void C_auto_update::install_failed(const std::string& step, const std::string& why) {
  finish("install failed: " + step);
  // Swapping with a temporary releases the package's memory, not just its contents.
  std::string().swap(package_);
  platform::out_printf("self-update failed: %s%s%s\n", step.c_str(), why.empty() ? "" : ": ", why.c_str());
}

I_config_session* C_auto_update::get_session(const std::string& name) {
  return page_.get_section(name);
}

void C_auto_update::i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) {
  // This object accepts nothing, so accepted sockets are closed at once.
  if (s >= 0) ::close(s);
}

void C_auto_update::i_onConnect(socket_t s, conn_t pending, void* ctx) {
  // A connect event for an earlier request or attempt is closed and otherwise ignored.
  if (!request_ || ctx != request_.get() || pending != request_->conn) {
    if (s >= 0) ::close(s);
    return;
  }
  // The pending id is cleared first so that retry_later does not close it; the attached id
  // replaces it.
  request_->conn = 0;
  if (s < 0) {
    retry_later();
    return;
  }
  request_->conn = engine_->attach_socket(s, request_.get(), 1);
  if (!request_->conn) {
    ::close(s);
    retry_later();
    return;
  }
  char buffer[kRequestBufferSize];
  http_request get(request_->address);
  const uint32_t n = get.build(buffer, sizeof buffer, 0, 0);
  if (n == 0) {
    // An address that cannot make a request never will.
    finish("access answer 0: " + request_->address);
    return;
  }
  if (!engine_->send(request_->conn, buffer, n)) retry_later();
}

bool C_auto_update::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  if (!request_ || c != request_->conn) {
    if (engine_) engine_->close(c);
    return true;
  }
  http_response& r = *request_->response;
  // Noting whether the head was complete before feeding makes header_complete run exactly once, on
  // the transition.
  const bool had_header = r.header_complete();
  if (!r.feed(data, len) && !r.header_complete()) {
    // A head that never ends: the connection is given up like a broken one.
    retry_later();
    return true;
  }
  if (!r.header_complete()) return true;
  if (!had_header) {
    header_complete();
    // header_complete may have ended or replaced the request, so the connection is checked again.
    if (!request_ || request_->conn != c) return true;
  }
  char chunk[16384];
  int64_t offset = 0, remaining = 0;
  // Only the page is capped here. Its bytes beyond kMaxPage are still read from the parser but
  // discarded.
  const size_t keep = state_ == "version_server_connecting" ? kMaxPage : SIZE_MAX;
  for (uint32_t n; (n = r.read_body(&offset, &remaining, chunk, sizeof chunk)) > 0;) {
    if (request_->body.size() < keep)
      request_->body.append(chunk, std::min<size_t>(n, keep - request_->body.size()));
  }
  // The transfer is complete once the received count reaches the declared length.
  if (r.received() >= r.content_length()) transfer_complete();
  return true;
}

void C_auto_update::header_complete() {
  const http_response& r = *request_->response;
  // Any status outside 2xx ends the update with a state that names the status and the address.
  if (r.status() < 200 || r.status() > 299) {
    finish("access answer " + std::to_string(r.status()) + ": " + request_->address);
    return;
  }
  const int64_t length = r.content_length();
  const bool package = state_ == "get_new_version";
  const bool signature = state_ == "get_signature";
  // Without a positive length the answer is complete as it stands: nothing is buffered.
  if (length <= 0 || (package && length > kMaxPackage) || (signature && length > kMaxSignature)) {
    if (package)
      install_failed("size");
    else if (signature)
      install_failed("signature");
    else
      transfer_complete();
    return;
  }
  // One allocation for the whole body: growing it step by step costs a copy and fresh pages each
  // time. Its pages are only taken as bytes arrive.
  request_->body.reserve(size_t(std::min<int64_t>(length, package ? kMaxPackage : kMaxPage)));
}

void C_auto_update::transfer_complete() {
  // The body and the address are taken out before end_request destroys the request.
  std::string body = std::move(request_->body);
  const uint32_t ip = request_->ip;
  const uint16_t port = request_->port;
  end_request();
  if (state_ == "version_server_connecting") {
    state_ = "version_ack";
    take_page(body);
  } else if (state_ == "get_new_version") {
    package_ = std::move(body);
    if (key_) {
      // From the same host as the package.
      state_ = "get_signature";
      // The signature is requested from the package's ip and port, so no second resolution is
      // needed.
      start_request(signature_address(package_address_), ip, port);
    } else {
      queue_install("");
    }
  } else if (state_ == "get_signature") {
    queue_install(std::move(body));
  }
}

void C_auto_update::i_onBreak(conn_t c, void*) {
  // Only a break of the current transfer causes a retry; any other connection is closed.
  if (request_ && c == request_->conn) {
    retry_later();
    return;
  }
  if (engine_) engine_->close(c);
}

void C_auto_update::i_onSent(conn_t, void*) {}

void C_auto_update::i_onLoop() {}

const char* C_auto_update::state_text() { return state_.c_str(); }

int32_t C_auto_update::current_version() { return current_version_; }

size_t C_auto_update::held_bytes() const {
  return (request_ ? request_->body.size() : 0) + package_.size();
}

void C_auto_update::take_page(const std::string& text) {
  page_.parse(uint32_t(text.size()), text.data());
  package_address_.clear();
  const C_config_session* version = page_.get_section("BC_CORE_VERSION");
  if (!version) return;
  // When the section has no core_version, the current version is used, so no package address is
  // set.
  offered_version_ = version->get_int("core_version", current_version_);
  // Unsigned, as the page's publisher expects: -1 offers the newest.
  if (uint32_t(current_version_) < uint32_t(offered_version_))
    package_address_ = version->get_string("url", "");
}

}  // namespace livepeer
