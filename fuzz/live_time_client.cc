// Any byte stream as what a time server sends back, fed to the client in pieces after a connect
// on a stand-in engine. The first bytes plan the piece sizes and when the clock jumps (so that
// answer time-outs and retries happen too). Checks that every body reaches the handler whole and
// terminated, and that a request never outlives its connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "input_plan.h"
#include "peers/time_server.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

class Handler : public livepeer::I_time_data_handler {
 public:
  void on_time_answer(const char* text, uint32_t length, bool) override {
    check(text[length] == '\0');
    ++answers;
  }
  void on_parameters(const char* text) override {
    check(text != nullptr);
    ++parameters;
  }
  int answers = 0, parameters = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  static fakes::FakeClock clock(5000, 1700000000);
  input_plan in;
  if (!split_input(data, size, in)) return 0;
  auto [first, plan, plan_len, p, left] = in;

  fakes::FakeNat nat;
  Handler handler;
  C_time_server client({"p", "s"}, 0x7F000001, 9002, &nat, &handler);
  size_t completed = 0;  // connects reported back so far
  for (size_t step = 0; left > 0; ++step) {
    const uint8_t choice = plan[step % plan_len];
    if (!client.in_flight()) {
      clock.advance(30000);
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
  }
  check(handler.parameters <= int(nat.connects.size()));
  return 0;
}
