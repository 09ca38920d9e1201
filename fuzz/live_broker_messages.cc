// What a broker sends, in two forms: a byte stream cut at the points the first bytes plan, on the
// connection of a traversal this side asked for (over a stand-in engine); or datagrams into the
// notice filter. Checks that a task ends at most once toward the handler and that a failed or
// finished task leaves no connection behind.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "peers/nat_connector.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

class Sink : public livepeer::I_nat_connect_handler {
 public:
  void on_nat_socket(livepeer::socket_t s, livepeer::conn_t pending, void*) override {
    if (pending) ++ends;
    if (s >= 0) ::close(s);
  }
  int ends = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  if (size < 3) return 0;
  static fakes::FakeClock clock(5000, 1700000000);
  constexpr uint32_t kBroker = 0x0A000009;
  constexpr uint16_t kBrokerPort = 7000;

  fakes::FakeNat* engine = nullptr;
  I_dataHandler* events = nullptr;
  nat_connector_parts parts;
  parts.engine = [&](I_dataHandler* owner) {
    events = owner;
    auto e = std::make_unique<fakes::FakeNat>();
    engine = e.get();
    return std::unique_ptr<I_tcpModule>(std::move(e));
  };
  parts.udp_first = parts.udp_last = 0;
  C_nat_connector connector(parts);
  Sink sink;
  peer_record own;
  own.nat_type = data[1] & 1 ? 'P' : 'F';
  connector.init(own, kBroker, kBrokerPort, true, &sink);
  const uint8_t* p = data + 2;
  size_t left = size - 2;

  if (data[0] & 1) {
    // Datagrams: a length byte, then that many bytes (a notice is 24).
    while (left > 0) {
      size_t n = p[0] % 32;
      ++p, --left;
      if (n > left) n = left;
      connector.on_datagram(kBroker, kBrokerPort, p, n);
      p += n, left -= n;
    }
    return 0;
  }

  peer_record peer;
  peer.public_ip = 0x0B000001;
  peer.local_ip = 0xC0A80001;
  peer.broker_ip = kBroker;
  peer.broker_port = kBrokerPort;
  peer.nat_type = 'P';
  const conn_t task = connector.connect(peer, nullptr, 4000);
  check(task != 0 && engine->connects.size() == 1);
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  engine->open.erase(engine->connects[0].id);  // as a real engine does before it reports
  events->i_onConnect(s, engine->connects[0].id, nullptr);
  if (engine->attached.empty()) return 0;
  const conn_t broker = engine->attached.back();
  const uint8_t cut = data[1] | 1;
  while (left > 0 && engine->open.count(broker)) {
    size_t piece = size_t(p[0] % cut) + 1;
    if (piece > left) piece = left;
    if (!events->i_onData(broker, p, uint32_t(piece), nullptr) && engine->open.count(broker))
      events->i_onBreak(broker, nullptr);
    p += piece, left -= piece;
  }
  check(sink.ends <= 1);
  if (sink.ends == 1) check(connector.task_count() == 0 && connector.connection_count() == 0);
  clock.advance(5000);
  connector.check(clock.now());
  check(sink.ends == 1 || connector.task_count() == 0);
  check(connector.task_count() == 0 || sink.ends == 0);
  return 0;
}
