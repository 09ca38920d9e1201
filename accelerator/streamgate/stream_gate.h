#pragma once
// stream_gate: the stream server. The proxy hands it accepted player sockets (on_request); one
// broadcast thread then writes the HTTP answer and the video's bytes, read from the engine, to
// each socket, at most 32768 bytes per connection every 5 ms, and closes the connections whose
// player left, whose video has been sent, whose socket refused data for more than 6000 ms or
// whose movie got a newer request.
//
// Ownership: the object is shared between its creator (until destroy) and the broadcast thread.
// A thread that does not end within 500 ms of destroy keeps the object (and the library) alive
// until it ends; after the stop flag it calls the engine no more.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "disk_warden_base.h"
#include "movie.h"
#include "proxy_base.h"
#include "shared/multi_thread.h"
#include "stream_gate_base.h"
#include "upnp.h"

class stream_gate : public stream_gate_base,
                    public proxy_base::observer,
                    public multi_thread<stream_gate> {
 public:
  static constexpr uint32_t kReadSize = 32768;
  static constexpr uint32_t kPassMs = 5;
  static constexpr uint32_t kStallMs = 6000;
  static constexpr uint32_t kStatusMs = 1000;

  struct options {
    std::unique_ptr<port_mapping> mapper;          // default: CUPnP
    std::string trimmer_library = "DiskWarden.dll";  // looked up in the program folder
  };

  // The creator's reference is dropped by destroy().
  static stream_gate* create(options opts);
  static stream_gate* create() { return create(options()); }

  // stream_gate_base
  void start(core_base* engine, proxy_base* proxy, const char* folder_with_slash,
             const char* folder) override;
  void set_disk_folder(const char* folder) override;
  void stop() override;
  void get_status(status* out) override;
  void release() override { destroy(); }
  void set_close_index(int index) override;

  // proxy_base::observer
  void on_request(int socket, const char* url, int start_offset, int) override;
  void on_notice(int) override {}

  // What destory and release do: ends the broadcast thread (waiting at most 500 ms when stop has
  // not run) and drops the creator's reference.
  void destroy();

  ~stream_gate() override;

  // For tests.
  bool active() const { return active_.load(); }
  size_t movie_count();
  size_t connection_count();

 private:
  explicit stream_gate(options opts);

  void broadcast();
  void pass();
  void apply_close_index();
  void walk_movies();
  // Closes and removes the connections of a movie whose players have left.
  void drop_departed(movie& m);
  // One connection's turn; false when the connection is to be removed.
  bool serve(movie& m, connection& c);
  // The header, head and data sends of a turn; false when the connection is to be removed.
  bool send_turn(movie& m, connection& c, bool seek);
  bool prepare_head(movie& m, connection& c);
  // Sends what is left of c.out; false when the connection is to be removed.
  bool flush_out(connection& c);
  // A refused send: false when the socket has refused data for too long.
  bool stall_allows(connection& c);
  static void close_socket(connection& c, bool shut_down);
  void close_all();
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  void signal_stop();
  void unload_trimmer();

  std::shared_ptr<stream_gate> self_;  // the creator's reference
  std::weak_ptr<stream_gate> weak_self_;

  std::map<std::string, movie> movies_;
  // Address -> cache file name: keyed by address, since videos of different hosts can share a
  // name and each of them needs its add_download.
  std::map<std::string, std::string> pending_;
  std::atomic<bool> active_{false};
  std::atomic<int> close_index_{-1};
  void* trimmer_library_ = nullptr;
  disk_warden_base* trimmer_ = nullptr;
  core_base* engine_ = nullptr;
  proxy_base* proxy_ = nullptr;
  std::unique_ptr<port_mapping> mapper_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::mutex status_mutex_;  // the status block's own lock, never the server lock
  status status_{};
  uint32_t last_refresh_ = 0;
  std::string folder_;
  std::string trimmer_name_;

  std::mutex event_mutex_;
  std::condition_variable event_;
  bool stop_signalled_ = false;
  bool thread_done_ = false;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::thread thread_;
};
