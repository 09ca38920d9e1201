// What a NAT-test server sends, on the test's first connection, on a connection it opens to the
// test's listening port, or on the second connection, over a stand-in engine; the input is cut
// at the points its first bytes plan. Checks that the test never keeps a connection once it has
// finished and that a letter it takes is one the server may give.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "peers/nat_test.h"
#include "shared/coding.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace livepeer;
  if (size < 3) return 0;
  static fakes::FakeClock clock(5000, 1700000000);
  fakes::FakeNat* engine = nullptr;
  I_dataHandler* events = nullptr;
  std::set<conn_t> open_at_end;
  C_nat_test test([&](I_dataHandler* owner) {
    events = owner;
    auto e = std::make_unique<fakes::FakeNat>();
    engine = e.get();
    return std::unique_ptr<I_tcpModule>(std::move(e));
  });
  test.set_server(0x0A000001, 9000);
  test.step();
  if (!engine || engine->connects.empty()) return 0;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  // A real engine forgets a pending connect before it reports it.
  engine->open.erase(engine->connects[0].id);
  events->i_onConnect(s, engine->connects[0].id, nullptr);
  if (engine->attached.empty() || engine->listeners.empty()) return 0;
  conn_t target = engine->attached.back();

  const int mode = data[0] % 3;
  if (mode == 1) {
    // A connection the server opened to the listening port.
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a < 0) return 0;
    events->i_onAccept(engine->listeners.begin()->first, a, 0x0A000001, 4000, 0, 0);
    if (engine->attached.back() == target) return 0;
    target = engine->attached.back();
  } else if (mode == 2) {
    // The second connection, after a 1005 'U'.
    std::string u;
    orvo::PutFixed32LE(u, 21);
    orvo::PutFixed32LE(u, 1005);
    orvo::PutFixed32LE(u, 0);
    u.push_back('U');
    orvo::PutFixed16LE(u, 4000);
    orvo::PutFixed32LE(u, 0x0A000002);
    orvo::PutFixed16LE(u, 9001);
    events->i_onData(target, reinterpret_cast<const uint8_t*>(u.data()), uint32_t(u.size()), nullptr);
    if (engine->connects.size() != 2) return 0;
    const int s2 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s2 < 0) return 0;
    engine->open.erase(engine->connects[1].id);
    events->i_onConnect(s2, engine->connects[1].id, nullptr);
    if (engine->attached.back() == target) return 0;
    target = engine->attached.back();
  }
  const uint8_t* p = data + 2;
  size_t left = size - 2;
  const uint8_t cut = data[1] | 1;
  while (left > 0 && engine->open.count(target)) {
    size_t piece = size_t(p[0] % cut) + 1;
    if (piece > left) piece = left;
    if (!events->i_onData(target, p, uint32_t(piece), nullptr) && engine->open.count(target))
      events->i_onBreak(target, nullptr);
    p += piece, left -= piece;
  }
  if (test.finished()) {
    const char l = test.letter();
    check(l == 'F' || l == 'I' || l == 'S' || l == 'P');
    check(engine->open.empty());
  }
  return 0;
}
