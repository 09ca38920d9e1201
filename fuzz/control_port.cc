// The control port's request loop and dispatch over arbitrary bytes that arrive in pieces, with a
// fake registry and an engine that keeps the replies. Every reply must be one well-formed answer;
// a connection the parser gives up on must be closed and forgotten.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "service/command_parser.h"
#include "service/livepeer.h"
#include "net/net_helpers.h"
#include "platform/log.h"
#include "net/runtime_info.h"

using namespace livepeer;

namespace {

class FuzzEngine : public I_tcpModule {
 public:
  conn_t listen(uint16_t, uint32_t) override { return next_++; }
  conn_t attach_socket(socket_t, void*, int) override {
    open.insert(next_);
    return next_++;
  }
  conn_t connect_to(uint32_t, uint16_t, uint32_t, uint16_t, void*, uint32_t) override { return 0; }
  void close(conn_t c) override { open.erase(c); }
  bool send(conn_t c, const void* data, uint32_t len) override {
    if (!open.count(c)) abort();  // a reply to a connection that is not there
    sent.assign(static_cast<const char*>(data), len);
    ++sends;
    return true;
  }
  bool start_engine(bool) override { return true; }
  bool poll() override { return false; }

  std::set<conn_t> open;
  std::string sent;
  int sends = 0;

 private:
  conn_t next_ = 1;
};

class FuzzRegistry : public I_livepeer {
 public:
  uint16_t start_amf(uint16_t) override { return 1936; }
  uint32_t create(const create_params& p) override {
    if (p.system == nullptr || p.log_server.empty()) abort();
    ++uses_[p.program_id + '\n' + p.stream_id];
    return 0x01000000u + uint32_t(uses_.size());
  }
  uint32_t destroy(uint32_t handle) override { return handle & 3; }
  bool query_state(const stream_ids& ids, runtime_output& out) override {
    if (ids.program_id.size() % 2) return false;
    out.record->set_p2p_up_size(~uint64_t(0));
    out.record->set_curr_http_bw(0x80000001u);
    out.bitmap = uint32_t(ids.stream_id.size() * 2654435761u);
    out.count = uint32_t(ids.stream_id.size() % 200);
    return true;
  }
  bool query_parameters(const stream_ids& ids, char* buffer, uint32_t size) override {
    const std::string text(ids.stream_id.size() * 8, 'p');
    if (text.size() >= size) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
  }
  bool step() override { return false; }
  I_config_session* set_rules(I_config_session*) override { return nullptr; }

 private:
  std::map<std::string, uint32_t> uses_;
};

class FuzzParser : public C_command_parser {
 public:
  explicit FuzzParser(I_livepeer* r) : C_command_parser(r, 1) {}
  FuzzEngine* engine = nullptr;

 protected:
  I_tcpModule* create_engine() override { return engine = new FuzzEngine(); }
  // No name look-ups while fuzzing: only dotted quads resolve.
  bool resolve(const std::string& text, std::string& out) override {
    std::string host;
    if (!host_of_url(text, host) || !is_dotted_quad(host.substr(0, host.find(':')))) return false;
    return resolve_host_port(text, out);
  }
};

// Each reply is the fixed header with the body's true length, and nothing else.
void check_reply(const std::string& r) {
  static const char kHead[] = "HTTP/1.1 200 OK\r\nServer: privateServer\r\nContent-Length: ";
  if (r.compare(0, sizeof kHead - 1, kHead) != 0) abort();
  const size_t end = r.find("\r\nContent-Type: text/html\r\n\r\n");
  if (end == std::string::npos) abort();
  const long length = strtol(r.c_str() + sizeof kHead - 1, nullptr, 10);
  if (length < 0 || size_t(length) != r.size() - end - 29) abort();
}

FuzzParser* parser() {
  static FuzzRegistry registry;
  static FuzzParser* p = [] {
    platform::set_log_sink([](platform::LogChannel, std::string_view) {});
    auto* made = new FuzzParser(&registry);
    if (!made->init()) abort();
    return made;
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzParser* p = parser();
  FuzzEngine& e = *p->engine;
  uint32_t lcg = size ? data[0] * 131u + 7 : 7;
  p->i_onAccept(0, -1, 0x7F000001, 1, 0x7F000001, 32768);
  conn_t c = *e.open.rbegin();
  size_t at = 0;
  while (at < size) {
    lcg = lcg * 1103515245u + 12345u;
    size_t piece = 1 + (lcg >> 16) % 700;
    if (piece > size - at) piece = size - at;
    const int sends = e.sends;
    const bool kept = p->i_onData(c, data + at, uint32_t(piece), nullptr);
    at += piece;
    if (e.sends > sends + 1) abort();  // one answer per request at most
    if (e.sends != sends) check_reply(e.sent);
    if (kept != (e.open.count(c) == 1)) abort();
    if (!kept) {
      // The parser closed it: the next bytes come on a new connection.
      p->i_onAccept(0, -1, 0x7F000001, 1, 0x7F000001, 32768);
      c = *e.open.rbegin();
    }
  }
  p->i_onBreak(c, nullptr);
  if (p->connection_count() != 0 || !e.open.empty()) abort();
  return 0;
}
