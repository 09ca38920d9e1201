#pragma once
// The download engine behind core_base. It owns the node, the downloads (one job per video
// address), the cache-file manager, the uploader, the candidate pool and the UDP socket, and is
// driven by a 1-ms timer (the heartbeat, engine_tick) and by the datagrams of its socket.
//
// Locks: the engine lock (this object's multi_thread) guards the download map and is held by the
// heartbeat's download step and by remove_download, read, get_status, get_address, find_download
// and add_download's map work; the length requests (add_download's first, blocking, and the
// later ones on a thread per video) and the wait that tells a cached file apart (on that thread)
// run outside it. Lock order: the
// stream server's lock, the engine lock, a job's lock, its scheduler's lock, then the cache
// store's or the index client's lock; the records' status lock is innermost. The timer is never
// stopped while the engine lock is held (its last callback may be waiting for it).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "peers/backup.h"
#include "core_base.h"
#include "download/downloader_manager.h"
#include "cache/file_manager.h"
#include "peers/node_context.h"
#include "shared/multi_thread.h"
#include "peers/udp_socket.h"
#include "peers/uploader.h"

class core : public core_base, public recv_handler, public multi_thread<core> {
 public:
  core();
  // shutdown, then waits for add_download calls still in their HEAD (shutdown cut them short).
  // Must not run on the timer thread: a status view must not destroy the engine.
  ~core() override;
  core(const core&) = delete;
  core& operator=(const core&) = delete;

  // core_base
  bool start(const char* folder) override;
  void shutdown() override;
  void stop() override;
  void add_download(const char* address, const char* cache_file_name) override;
  int remove_download(const char* address) override;
  void get_address(int* ip, short* port) override;
  int read(const char* address, uint32_t offset_low, uint32_t offset_high, char* buffer, int size,
           int seek) override;
  int64_t get_length(const char* address) override;
  void get_status(status* out) override;
  void release() override;
  void set_status_view(IStatusView* view) override;
  void set_data_vault(DataVault* store) override;
  int64_t set_context(void* context) override;
  void find_download(const char* address) override;

  // recv_handler
  void on_datagram(const char* data, int length, uint32_t ip, uint16_t port) override;

  // The heartbeat: one call per timer callback, on the timer thread.
  void engine_tick();

  node_context& node() { return *node_; }
  file_manager& files() { return *files_; }
  uploader& upload() { return *uploader_; }
  backup& pool() { return *backup_; }
  udp_socket& socket() { return socket_; }
  std::shared_ptr<downloader_manager> find_job(const std::string& address);

 protected:
  // The heartbeat's steps, in the order engine_tick runs them. Virtual so that the schedule can be
  // watched; an override must not run once the timer has been started (the timer outlives it).
  virtual void feed_rings();
  void read_upload_figures();
  virtual void announce_to_trackers();
  virtual void keepalive_trackers();
  virtual void lan_broadcast_hello();
  // Takes the engine lock.
  virtual void tick_downloads(uint32_t tick);
  // Between two download passes, when asked for: the HTTP sources get work at once. Takes the
  // engine lock.
  virtual void assign_downloads(uint32_t tick);
  virtual void send_status();
  virtual void tick_uploader(uint32_t tick);
  virtual void tick_pool(uint32_t tick);

 private:
  struct timer_record {
    std::atomic<bool> started{false};
    void (*callback)(void*) = nullptr;
    void* user = nullptr;
    uint32_t period = 1;
    uint32_t id = 0;
  };

  void engine_dispatch(const char* data, int length, uint32_t ip, uint16_t port);
  void engine_timer_start();
  void engine_timer_kill();
  static void engine_timer_callback(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t,
                                    uintptr_t);
  static void heartbeat(void* engine);
  // Goes on with the job's start on a thread of its own: asks for the length when `length` is 0,
  // tells the video's file apart, starts the job. False when no thread could be made (or the
  // engine is shutting down).
  bool resolve_later(const std::shared_ptr<downloader_manager>& job, uint64_t length);
  // Joins the start threads that have ended; all of them (no new ones after) with `all`.
  // Never with the engine lock held.
  void reap_resolvers(bool all);

  std::unique_ptr<node_context> node_;
  std::map<std::string, std::shared_ptr<downloader_manager>> downloads_;
  std::unique_ptr<file_manager> files_;
  std::unique_ptr<uploader> uploader_;
  std::unique_ptr<backup> backup_;
  // The socket's handler: a member, so that the receive thread never reads the engine's own
  // virtual table, which changes while the engine is being destroyed (the thread ends in the
  // destructor's body).
  struct datagram_sink : recv_handler {
    explicit datagram_sink(core* e) : engine(e) {}
    void on_datagram(const char* data, int length, uint32_t ip, uint16_t port) override {
      engine->engine_dispatch(data, length, ip, port);
    }
    core* engine;
  };
  datagram_sink datagrams_{this};
  udp_socket socket_;
  timer_record timer_;
  std::mutex timer_mutex_;  // start and kill; never held with the engine lock
  std::atomic<IStatusView*> status_view_{nullptr};
  bool started_ = false;  // under the engine lock

  struct resolver {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex resolvers_mutex_;
  std::list<resolver> resolvers_;
  bool resolvers_closed_ = false;

  std::mutex adds_mutex_;
  std::condition_variable adds_done_;
  int adds_in_flight_ = 0;
};
