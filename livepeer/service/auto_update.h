#pragma once
// The self-update object. Once per service run it reads the update page of the update host (the
// newer core version, the registry's "RULES"); when the page offers a newer version it downloads
// the package (and, with a publisher key set, its signature) and hands it to its worker thread,
// which installs it beside the library. It shares the control port's TCP engine: the control port
// forwards to it the events of every connection it does not know.
//
// Threads: the service thread calls every operation; the worker only resolves names and installs
// packages. They meet in two queues, the run flag and the worker count.
//
// Settings, read when the object is made: ORVO_LIVE_UPDATE_HOST ("host[:port]"; unset: nothing is
// fetched) through update_page_address(), ORVO_LIVE_UPDATE_KEY (a PEM Ed25519 public key: only a
// package whose signature verifies with it is installed; with a key that cannot be read, the page
// and its "RULES" are still taken, but no package is fetched or installed).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/config_parser.h"
#include "net/interfaces.h"
#include "net/lockfree_queue.h"
#include "service/update_install.h"

namespace livepeer {

class I_config_session;
struct update_message;
struct update_request;

// "http://" + ORVO_LIVE_UPDATE_HOST + "/bc_core_update.htm?"; "" when the setting is unset or empty.
std::string update_page_address();

class C_auto_update {
 public:
  static constexpr uint32_t kConnectTimeout = 4096;
  // Pause before a failed resolution, connect or transfer is tried again.
  static constexpr uint32_t kRetryPause = 1000;
  static constexpr size_t kWorkerStack = 4 * 1024 * 1024;
  static constexpr uint32_t kRequestBufferSize = 4096;
  // Page bytes kept; the rest of a longer page is dropped as it arrives.
  static constexpr uint32_t kMaxPage = 8191;
  static constexpr int64_t kMaxPackage = 64ll << 20;
  static constexpr int64_t kMaxSignature = 1024;

  // What the worker does, replaceable for tests. Both run on the worker thread.
  struct hooks {
    std::function<bool(const std::string& address, uint32_t& ip, uint16_t& port)> resolve;
    std::function<std::string(const install_job& job)> install;  // install_package's result
  };

  // `engine` (not owned) must outlive the object. `library_path` is the library to keep current
  // (default: the file holding this code).
  C_auto_update(const std::string& page_address, I_tcpModule* engine,
                const std::string& library_path = "", hooks worker_hooks = {});
  // Returns once the worker has finished its current job; queued jobs are dropped.
  virtual ~C_auto_update();
  C_auto_update(const C_auto_update&) = delete;
  C_auto_update& operator=(const C_auto_update&) = delete;

  // One move of the update; always false (the control port's engine reports the work).
  virtual bool step();
  // A section of the last update page, owned by this object; null when there is none.
  virtual I_config_session* get_session(const std::string& name);
  // The socket events of the connections the control port does not know, in I_dataHandler's
  // order and meaning.
  virtual void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                          uint32_t local_ip, uint16_t local_port);
  virtual void i_onConnect(socket_t s, conn_t pending, void* ctx);
  virtual bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx);
  virtual void i_onBreak(conn_t c, void* ctx);
  virtual void i_onSent(conn_t c, void* ctx);
  virtual void i_onLoop();
  virtual const char* state_text();
  // The ProductVersion of the library, read at construction (0 when unreadable).
  virtual int32_t current_version();

  // Reads `text` as the update page: its sections, the offered version and the package address.
  void take_page(const std::string& text);

  const std::string& page_address() const { return page_address_; }
  const std::string& package_address() const { return package_address_; }
  const std::string& library_path() const { return library_path_; }
  // Body bytes of the transfer in progress held in memory.
  size_t held_bytes() const;

 protected:
  I_tcpModule* engine() const { return engine_; }

 private:
  static unsigned worker_main(void* self);
  void work();
  void pause(uint32_t ms);

  void queue_resolve(const std::string& address);
  void queue_install(std::string signature);
  void take_result(update_message* m);
  void start_request(const std::string& address, uint32_t ip, uint16_t port);
  void connect();
  void retry_later();
  void end_request();
  void header_complete();
  void transfer_complete();
  void finish(const std::string& state);
  // Ends the update with the state "install failed: <step>" and one log line, `why` added to it.
  void install_failed(const std::string& step, const std::string& why = "");

  std::string page_address_;
  I_tcpModule* engine_;  // not owned
  std::unique_ptr<update_request> request_;
  std::string state_ = "not_start";
  std::string package_address_;
  std::atomic<bool> run_{false};
  // Raised before the worker is started, lowered by the worker as it ends.
  std::atomic<int32_t> worker_count_{0};
  std::atomic<bool> worker_running_{false};
  int32_t offered_version_ = 0;
  int32_t current_version_ = 0;
  std::string library_path_;
  C_config_parser page_;
  lockfree_queue jobs_;
  lockfree_queue results_;
  hooks hooks_;
  std::optional<update_key> key_;
  std::string unusable_key_;  // the path of a key that was set but cannot be used
  std::string package_;  // the downloaded package while its signature is fetched
};

}  // namespace livepeer
