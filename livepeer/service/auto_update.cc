#include "service/auto_update.h"

#include <unistd.h>

#include <cstdlib>

#include "net/net_helpers.h"

namespace livepeer {
namespace {

// The library's own file holds the code of this function.
int32_t own_product_version() {
  std::string path, version;
  if (!module_path_of(reinterpret_cast<const void*>(&own_product_version), path)) return 0;
  if (!file_product_version(path, version)) return 0;
  return int32_t(atoi(version.c_str()));
}

}  // namespace

std::string update_page_address() {
  return std::string("http://") + kUpdateHost + "/bc_core_update.htm?";
}

C_auto_update::C_auto_update(const std::string& page_address, I_tcpModule* engine)
    : page_address_(page_address), engine_(engine), current_version_(own_product_version()) {}

C_auto_update::~C_auto_update() = default;

bool C_auto_update::step() { return false; }

I_config_session* C_auto_update::get_session(const std::string& name) {
  return page_.get_section(name);
}

void C_auto_update::i_onAccept(conn_t, socket_t, uint32_t, uint16_t, uint32_t, uint16_t) {}

// This object opens no connections yet; whatever reaches it is closed rather than leaked.
void C_auto_update::i_onConnect(socket_t s, conn_t, void*) {
  if (s >= 0) ::close(s);
}

bool C_auto_update::i_onData(conn_t, const uint8_t*, uint32_t, void*) { return true; }

void C_auto_update::i_onBreak(conn_t c, void*) {
  if (engine_) engine_->close(c);
}

void C_auto_update::i_onSent(conn_t, void*) {}

void C_auto_update::i_onLoop() {}

const char* C_auto_update::state_text() { return state_.c_str(); }

int32_t C_auto_update::current_version() { return current_version_; }

void C_auto_update::take_page(const std::string& text) {
  page_.parse(uint32_t(text.size()), text.data());
}

}  // namespace livepeer
