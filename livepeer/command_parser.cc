/*
 * Serves the local HTTP control port. init starts a TCP engine with this object as its handler,
 * listens on loopback at kPort and reads the library's version number once; step polls the engine,
 * which calls back into the i_on handlers. Each accepted socket gets its own control_connection,
 * kept in connections_ under its handle, whose chain collects bytes until the request parser
 * reports a complete header. Every complete request, whatever it asks, is answered with the same
 * small HTML page carrying the version number, and the connection's state is then cleared. drop
 * closes a connection and frees its state together.
 */
#include "command_parser.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "byte_chain.h"
#include "http_server_request.h"
#include "net_helpers.h"
#include "tcp_module.h"

namespace livepeer {

struct control_connection {
  byte_chain chain;
  http_server_request request;
};

namespace {

// Set by set_command_parser_factory; while empty, make_command_parser builds the real class.
std::function<C_command_parser*(I_livepeer*)> g_factory;

// Size of the window peeked from the chain for parsing; a connection that buffers this many bytes
// without a complete header is dropped.
constexpr uint32_t kPeekLimit = 8191;

// The library's own ProductVersion, as a number.
int own_version() {
  std::string path, version;
  // Locates the file this function was loaded from and reads its product version text; atoi keeps
  // only the leading digits, so "12.3" gives 12, and any failure gives 0.
  if (!module_path_of(reinterpret_cast<const void*>(&own_version), path)) return 0;
  if (!file_product_version(path, version)) return 0;
  return atoi(version.c_str());
}

}  // namespace

C_command_parser::C_command_parser(I_livepeer* registry) : registry_(registry) {}

C_command_parser::~C_command_parser() {
  if (engine_) {
    if (listener_) engine_->close(listener_);
    for (auto& entry : connections_) engine_->close(entry.first);
  }
  connections_.clear();
}

bool C_command_parser::init() {
  engine_.reset(create_tcp_module(this));
  if (!engine_ || !engine_->start_engine(true)) {
    engine_.reset();
    return false;
  }
  // A failed listen leaves listener_ at 0 and init still succeeds; the destructor then skips
  // closing it.
  listener_ = engine_->listen(kPort, INADDR_LOOPBACK);
  version_ = own_version();
  return true;
}

bool C_command_parser::step() { return engine_ ? engine_->poll() : false; }

void C_command_parser::i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) {
  // The context exists before attaching so the engine can be given its pointer; it moves into the
  // map only once attaching succeeds, otherwise the raw socket is closed here.
  auto context = std::make_unique<control_connection>();
  conn_t c = engine_->attach_socket(s, context.get(), 0);
  if (!c) {
    ::close(s);
    return;
  }
  connections_[c] = std::move(context);
}

void C_command_parser::i_onConnect(socket_t s, conn_t, void*) {
  if (s >= 0) ::close(s);
}

bool C_command_parser::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  auto it = connections_.find(c);
  if (it == connections_.end()) return false;
  control_connection& cc = *it->second;
  if (!cc.chain.append(data, len)) {
    // drop destroys the context, so cc must not be touched after it; the method returns at once.
    drop(c);
    return false;
  }
  char buf[kPeekLimit];
  // Each arrival peeks up to kPeekLimit bytes from the start of the chain for the parser.
  uint32_t n = cc.chain.peek(buf, sizeof buf);
  if (cc.request.parse(buf, n) != http_server_request::kComplete) {
    // A header that cannot complete within the window would only grow the chain.
    if (cc.chain.size() >= kPeekLimit) {
      drop(c);
      return false;
    }
    return true;
  }
  char body[256];
  int blen = snprintf(body, sizeof body,
                      "<html><head><title>runtime_info</title><body leftmargin=0 rightmargin=0 topmargin=0 "
                      "bottommargin=0>%d</body></html>\n",
                      version_);
  if (!reply(c, body, size_t(blen))) {
    drop(c);
    return false;
  }
  // A second request sent in the same burst is not answered.
  cc.chain.clear();
  cc.request.reset();
  return true;
}

void C_command_parser::i_onBreak(conn_t c, void*) { drop(c); }

// Head and body are joined into one buffer so the reply goes out in a single engine send, with
// Content-Length equal to len.
bool C_command_parser::reply(conn_t c, const char* body, size_t len) {
  char head[160];
  int hlen = snprintf(head, sizeof head,
                      "HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: %d\r\nContent-Type: text/html\r\n\r\n",
                      int(len));
  std::string msg(head, size_t(hlen));
  msg.append(body, len);
  return engine_->send(c, msg.data(), uint32_t(msg.size()));
}

void C_command_parser::drop(conn_t c) {
  engine_->close(c);
  connections_.erase(c);
}

void set_command_parser_factory(std::function<C_command_parser*(I_livepeer*)> factory) {
  g_factory = std::move(factory);
}

C_command_parser* make_command_parser(I_livepeer* registry) {
  return g_factory ? g_factory(registry) : new C_command_parser(registry);
}

}  // namespace livepeer
