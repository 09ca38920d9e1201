#pragma once
// The HTTP source of one live stream: it downloads the stream's "meta.dat" and its segment files
// from the stream's HTTP servers, one task per file, over up to max_connections connections at
// once. The first connection of a task asks for the whole file; once the file's header table is
// known, further connections each take the second half of a running connection's remaining
// range, cut along block boundaries, until the file is expected within half the block time.
// Finished ranges are verified against the table, broken ones keep their complete blocks, and
// the file goes to the handler in order, piece by piece.
//
// Connections go out through the owner's engine; the owner routes the engine's events for the
// contexts this source makes (conn_type kConnHttpSource) back to its I_dataHandler side.
// Service thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/config_parser.h"
#include "module/download_file_parser.h"
#include "net/interfaces.h"
#include "module/rate_meter.h"
#include "module/source_data_handler.h"

namespace platform {
class Clock;
}

namespace livepeer {

// The IPv4 addresses (host order) of a host name.
using host_resolver = std::function<std::vector<uint32_t>(const std::string& host)>;
// Replaces the name lookup of every source made from now on; an empty function restores the
// default: getaddrinfo for IPv4, duplicates dropped, at most 400 addresses.
void set_source_resolver(host_resolver resolver);

struct source_params {
  std::string path;         // the stream's path on the server, ending with '/'
  uint16_t port = 80;       // the port every address is reached on
  std::string raw_http_source;  // "host[:port][/path]", as the "create" command gave it
  I_tcpModule* tcp = nullptr;                  // not owned
  I_source_data_handler* handler = nullptr;    // not owned
  I_file_format_parser* parsers = nullptr;     // not owned; one parser per task
  std::string parameter_text;
  platform::Clock* clock = nullptr;  // the tick source; null: the process clock
};

// What the download module asks of its HTTP source; tests replace the source through it.
class I_download_source : public I_Handler_base {
 public:
  virtual source_task* create_task(int64_t block_id, int32_t timeout_ms) = 0;
  virtual void cancel_task(source_task* task) = 0;
  virtual void set_parameters(const std::string& text) = 0;
};

class C_download_source : public I_download_source {
 public:
  static constexpr uint32_t kStepInterval = 50;
  static constexpr uint32_t kConnectTimeout = 2000;
  static constexpr int32_t kPenalty = 10000;
  static constexpr uint32_t kAddDelay = 2000;      // from a task's creation to its second connection
  static constexpr uint32_t kSlowAfter = 2999;     // connected time before a lone slow connection is cut
  static constexpr int64_t kSlowRemaining = 3000;  // expected remaining milliseconds that count as slow
  static constexpr uint32_t kIdleRate = 100;       // bytes per second assumed for a connection at rate 0
  static constexpr int64_t kMaxFileSize = 64 << 20;

  // Resolves the host of `params.raw_http_source`. The engine, handler and parser maker must
  // outlive the source.
  explicit C_download_source(const source_params& params);
  ~C_download_source() override;  // cancels every task
  C_download_source(const C_download_source&) = delete;
  C_download_source& operator=(const C_download_source&) = delete;

  // A task for "meta.dat" (block_id -1) or the segment named by block_id; `timeout_ms` -1 for
  // none. Null when no parser or memory could be had.
  source_task* create_task(int64_t block_id, int32_t timeout_ms) override;
  // Closes the task's connections and frees it; unknown handles are ignored. May be called from
  // inside the handler's calls.
  void cancel_task(source_task* task) override;
  // A new parameter text: section source_info, keys max_connections and add_connection_interval.
  void set_parameters(const std::string& text) override;

  bool step() override;  // never counts as work

  void i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) override {}
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}
  const char* state_text() override { return ""; }

  // The address of a task's file.
  std::string url_of(int64_t block_id) const;
  // The server addresses, ascending (host order).
  std::vector<uint32_t> servers() const;

  struct http_context;
  struct server_entry;

 private:
  void check_task(source_task* t);
  void check_slow(source_task* t);
  void add_connection(source_task* t, bool allow_penalised);
  bool choose_server(bool allow_penalised, uint32_t* ip);
  bool split(source_task* t, http_context* r, http_context* n);
  bool in_time(source_task* t);
  void send_request(source_task* t, http_context* c);
  void answer_failed(source_task* t, http_context* c, int32_t status);
  void range_failed(source_task* t, http_context* c, const char* why);
  void range_broken(source_task* t, http_context* c);
  void range_complete(source_task* t, http_context* c);
  void deliver(source_task* t);
  bool penalise(source_task* t, http_context* c, const char* state);
  void close_conn(http_context* c);
  void close_all(source_task* t);
  void delete_context(http_context* c);
  http_context* find_context(void* ctx);
  bool alive(const source_task* t, uint64_t serial) const;
  int32_t setting(const char* key, int32_t def) const;
  uint32_t now_ms() const;
  int64_t expected_ms(http_context* c, uint32_t now);

  source_params params_;
  std::string host_;
  std::map<uint32_t, std::unique_ptr<server_entry>> servers_;
  uint32_t last_server_ = 0;
  bool has_last_server_ = false;
  C_config_parser config_;
  std::map<uint64_t, std::unique_ptr<source_task>> tasks_;  // by serial
  std::map<http_context*, std::unique_ptr<http_context>> contexts_;
  uint64_t next_serial_ = 1;
  uint32_t last_step_ = 0;
  bool stepped_ = false;
};

}  // namespace livepeer
