#pragma once
// The self-update object: it reads the update page of the update host once per service run
// (newer core version, the registry's "RULES") and installs a newer library. It shares the control
// port's TCP engine: the control port forwards to it the events of every connection it does not
// know.
//
// For now the object fetches nothing: it stays "not_start" and serves the sections of a page text
// that a caller hands in (the service hands in none).
#include <cstdint>
#include <string>

#include "net/config_parser.h"
#include "net/interfaces.h"

namespace livepeer {

class I_config_session;

// Our update host, and the update page on it.
constexpr const char* kUpdateHost = "update.orvo.invalid";
std::string update_page_address();  // "http://" + host + "/bc_core_update.htm?"

class C_auto_update {
 public:
  // `engine` (not owned) must outlive the object.
  C_auto_update(const std::string& page_address, I_tcpModule* engine);
  virtual ~C_auto_update();
  C_auto_update(const C_auto_update&) = delete;
  C_auto_update& operator=(const C_auto_update&) = delete;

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
  // The ProductVersion of the library's own file, read at construction (0 when unreadable).
  virtual int32_t current_version();

  // Reads `text` as the update page, as if the update host had sent it.
  void take_page(const std::string& text);

  const std::string& page_address() const { return page_address_; }

 protected:
  I_tcpModule* engine() const { return engine_; }

 private:
  std::string page_address_;
  I_tcpModule* engine_;  // not owned
  std::string state_ = "not_start";
  int32_t current_version_ = 0;
  C_config_parser page_;
};

}  // namespace livepeer
