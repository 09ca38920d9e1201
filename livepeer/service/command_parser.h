#pragma once
// The local HTTP control port on 127.0.0.1:32768, through which the player's web page creates and
// releases live streams, reads their runtime pages and parameters, learns the service's version
// and probes whether the service is installed. It also owns the self-update object, shares its
// TCP engine with it, and hands the update page's "RULES" section to the registry once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "module/create_params.h"
#include "net/interfaces.h"
#include "net/time_ids.h"

namespace livepeer {

class I_livepeer;
class C_auto_update;
struct control_connection;

using query_map = std::map<std::string, std::string>;

// Reads the text after the "?" of a request URI: "&"-separated pairs, leading blanks skipped; a
// key runs to the next "=" (across an "&"), its value to the next "&". A later key replaces an
// earlier one; nothing is decoded. A key or value over 1023 characters ends the reading.
void parse_query(std::string_view text, query_map& out);

// A handle as text: its four bytes, least significant first, as upper-case hex pairs.
std::string handle_to_text(uint32_t handle);
// The reverse, for a text of exactly 8 characters; reading stops at the first pair that is not
// two hex digits (either case), and the bytes not reached stay 0.
uint32_t handle_from_text(std::string_view text);

class C_command_parser : public I_dataHandler, public I_controlBase, public I_system {
 public:
  static constexpr uint16_t kPort = 32768;
  // The most bytes of one request ever parsed; a longer header can never be answered.
  static constexpr uint32_t kPeekLimit = 8191;
  static constexpr uint32_t kParameterBufferSize = 8192;
  static constexpr size_t kMaxQueryItem = 1023;
  static constexpr size_t kMaxDebugCopy = 2047;
  // The version "query_version" answers when there is no self-update object.
  static constexpr int kVersionWithoutUpdate = 7;

  // `registry` (not owned) must outlive every use of the parser but its destruction. `port` is
  // the control port; tests pass another one.
  explicit C_command_parser(I_livepeer* registry, uint16_t port = kPort);
  ~C_command_parser() override;
  C_command_parser(const C_command_parser&) = delete;
  C_command_parser& operator=(const C_command_parser&) = delete;

  // Creates the engine and the self-update object and opens the control port on 127.0.0.1.
  // False only when no engine could be made; a failed listen leaves the port closed.
  virtual bool init();
  bool step() override;

  void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                  uint32_t local_ip, uint16_t local_port) override;
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  // "core_version": the library's version as decimal text (after init); anything else: null.
  const char* get(const char* name) override;

  // (Unix second << 32) + a counter that restarts at 0 with each new second.
  int64_t next_script_id();

  // Empty until the "RULES" section was handed to the registry, then "rules_updated".
  const std::string& state_text() const { return state_; }
  C_auto_update* auto_update() const { return update_.get(); }
  size_t connection_count() const { return connections_.size(); }

 protected:
  virtual I_tcpModule* create_engine();
  virtual C_auto_update* create_auto_update(const std::string& page_address, I_tcpModule* engine);
  // An address parameter of "create" as "a.b.c.d:port" (names are looked up).
  virtual bool resolve(const std::string& text, std::string& out);

 private:
  using handler = bool (C_command_parser::*)(conn_t, const query_map&);

  bool dispatch(conn_t c, const std::string& uri);
  bool reply(conn_t c, const std::string& body);
  void drop(conn_t c);

  bool cmd_create(conn_t c, const query_map& q);
  bool cmd_destroy(conn_t c, const query_map& q);
  bool cmd_query_state(conn_t c, const query_map& q);
  bool cmd_frame(conn_t c, const query_map& q);
  bool cmd_query_version(conn_t c, const query_map& q);
  bool cmd_query_parameters(conn_t c, const query_map& q);

  std::map<std::string, std::string> values_;
  I_livepeer* registry_;                   // not owned
  std::unique_ptr<I_tcpModule> engine_;
  std::unique_ptr<C_auto_update> update_;
  conn_t listener_ = 0;
  uint16_t port_;
  std::string state_;
  std::map<conn_t, std::unique_ptr<control_connection>> connections_;
  time_ids script_ids_;
  std::map<std::string, handler> commands_;
};

// Tests replace the factory; an empty function restores the real control port.
void set_command_parser_factory(std::function<C_command_parser*(I_livepeer*)> factory);
C_command_parser* make_command_parser(I_livepeer* registry);

}  // namespace livepeer
