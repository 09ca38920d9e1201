// Any byte stream as what a tracker sends back, fed to the client in pieces after each connect on
// a stand-in engine. The first bytes plan the piece sizes, when the clock jumps (so that answer
// time-outs, retries and timed requests happen) and when the module's record changes. Checks that
// every record list handed on lies inside what was received, that every request sent is whole,
// and that a request never outlives its connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "input_plan.h"
#include "peers/tracker.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

class Peers : public livepeer::I_tracker_data_handler {
 public:
  void on_peers(const uint8_t* records, uint32_t count) override {
    check(count > 0 && uint64_t(count) * 30 <= livepeer::C_tracker::kMaxBody);
    uint8_t sum = 0;
    for (uint64_t i = 0; i < uint64_t(count) * 30; ++i) sum ^= records[i];
    (void)sum;
    ++lists;
  }
  int lists = 0;
};

bool well_formed(const std::string& request) {
  static const std::string kStart = "GET /track?version=2&media_id=sp&peer_id=";
  return request.compare(0, kStart.size(), kStart) == 0 && request.size() >= 4 &&
         request.compare(request.size() - 4, 4, "\r\n\r\n") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  static fakes::FakeClock clock(5000, 1700000000);
  input_plan in;
  if (!split_input(data, size, in)) return 0;
  auto [first, plan, plan_len, p, left] = in;

  fakes::FakeNat nat;
  Peers peers;
  C_tracker client({"p", "s"}, 0x7F000001, 9001, &nat, &peers);
  peer_record own;
  own.id.ip = own.public_ip = own.local_ip = 0x7F000001;
  own.id.port = 20800;
  client.set_record(own);
  size_t completed = 0;  // connects reported back so far
  for (size_t step = 0; left > 0; ++step) {
    const uint8_t choice = plan[step % plan_len];
    if (!client.in_flight()) {
      clock.advance(choice & 0x20 ? 240000 : 2000);
      client.step();
      if (!client.in_flight()) continue;
    }
    if (nat.connects.size() > completed) {
      // The engine reports the connect with a socket of its own; it is closed with its connection.
      completed = nat.connects.size();
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return 0;
      client.i_onConnect(s, nat.connects.back().id, nat.connects.back().ctx);
      if (!client.in_flight()) continue;
      check(well_formed(nat.sent[nat.attached.back()]));
    }
    const conn_t conn = nat.attached.back();
    size_t piece = size_t(choice % 64) * 37 + 1;
    if (piece > left) piece = left;
    client.i_onData(conn, p, uint32_t(piece), nat.connects.back().ctx);
    p += piece;
    left -= piece;
    check(!client.in_flight() || nat.open.count(conn));
    if (choice & 0x80) {
      clock.advance(choice & 0x40 ? 30000 : 1000);
      client.step();
    }
    if ((choice & 0x70) == 0x10) {
      ++own.id.port;
      client.set_record(own);
    }
  }
  check(peers.lists <= int(client.answers()));
  return 0;
}
