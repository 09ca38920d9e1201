// Any bytes as one message payload from a ready peer of a download module whose storage holds one
// packaged segment, with one transfer to that peer in flight. Checks that everything the module
// sends back is whole frames that a peer would take, that every data block carries exactly the
// bytes its answer announced and that they are the segment's own, and that what the peer can make
// the module keep stays within its limits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/fake_parts.h"
#include "fakes/fake_source.h"
#include "fakes/module_setup.h"
#include "module/download_module.h"
#include "module/segment_format.h"
#include "module/storage.h"
#include "peers/peer_messages.h"
#include "segment_maker.h"
#include "shared/coding.h"

namespace {

using namespace livepeer;

void check(bool ok) {
  if (!ok) abort();
}

constexpr int64_t kStart = 1000;

struct world {
  fakes::FakeClock clock{10000, 1700000000};
  fakes::FakeSink sink;
  fakes::FakeNat* nat = nullptr;
  bool public_is_local = false;
  std::string segment = livepeer::testing::make_segment_of(kStart, {10, 200, 3000, 7});
  std::unique_ptr<C_download_module> m;

  world() {
    download_env e = fakes::fixed_env([] { return 4u; }, {}, &public_is_local);
    e.make_nat_module = [this](I_nat_handler*) { return nat = new fakes::FakeNat; };
    e.make_tracker = [](const stream_ids& ids, uint32_t ip, uint16_t port, I_tcpModule* tcp,
                        I_tracker_data_handler* h) {
      return new fakes::FakeTracker(ids, ip, port, tcp, h, nullptr);
    };
    e.make_log_server = [](const std::string&, I_tcpModule*) -> C_log_server* { return nullptr; };
    e.make_source = [](const source_params&) { return new fakes::FakeSource; };
    m = std::make_unique<C_download_module>(fakes::module_params(), e);
    m->start(&sink);
    const std::string text = fakes::time_answer("10.1.2.3", {kStart});
    m->on_time_answer(text.c_str(), uint32_t(text.size()), false);
    const auto* b = reinterpret_cast<const uint8_t*>(segment.data());
    segment_table t;
    check(read_segment_table(b, segment.size(), &t) == table_status::ok);
    I_file* f = m->storage()->get(kStart);
    check(f->alloc(int32_t(segment.size())) != nullptr);
    check(f->set_header(b, t.header_length, {}));
    for (int32_t i = 0; i < t.n; ++i)
      f->put_block(t.frame(i), b + t.block_start(i), t.block_size(i), {});
  }
};

// Every frame the module sent: whole, of type 0, each a message a peer takes; each data block's
// bytes are a run of the segment's bytes of the length its answer gave.
void check_sent(const std::string& out, const std::string& segment) {
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  size_t at = 0;
  int64_t announced = -1;
  while (at < out.size()) {
    check(out.size() - at >= 6 && p[at] == 0);
    const uint32_t total = orvo::DecodeFixed32LE(p + at + 1);
    check(total >= 6 && total <= 0xA00000 && total <= out.size() - at);
    const uint8_t* m = p + at + 5;
    const uint32_t n = total - 5;
    const uint32_t fixed = peer_message_length(m[0]);
    check(fixed == 0 || fixed == n);
    if (m[0] == kDataAnswer) {
      check(announced < 0);
      announced = int32_t(orvo::DecodeFixed32LE(m + 9));
      check(announced >= 0);
      if (announced == 0) announced = -1;
    } else if (m[0] == kDataBlock) {
      check(announced == int64_t(n) - 17);
      check(segment.find(std::string(reinterpret_cast<const char*>(m + 17), n - 17)) !=
            std::string::npos);
      announced = -1;
    } else {
      check(m[0] == kDataAck || m[0] == kPeerListReply);
    }
    at += total;
  }
  check(announced < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world w;
  // A fresh ready peer with one transfer in flight: a header sent and not yet acknowledged.
  auto ctx = std::make_unique<peer_context>();
  ctx->session = std::make_unique<C_peer_session>(w.m.get(), 4);
  ctx->id.ip = 0x0B000001;
  ctx->remote.public_ip = 0x0B000001;
  peer_context* raw = ctx.get();
  const conn_t c = w.nat->connect_to(1, 1, 0, 0, raw, 0);
  ctx->conn = c;
  w.m->ready_peers()[c] = std::move(ctx);
  const std::vector<uint8_t> request = encode_data_request({2, 9, kStart, kStart + 1, 1});
  check(w.m->on_message(raw, request.data() + 5, uint32_t(request.size() - 5)));
  check(raw->last_transfer_id != 0);
  w.nat->sent[c].clear();

  const size_t known = w.m->known_peers().size();
  // An acknowledgement of transfer 0 stands for one of the transfer in flight, whose id comes
  // from the clock.
  std::string payload(reinterpret_cast<const char*>(data), size);
  if (size == 13 && data[0] == kDataAck && orvo::DecodeFixed64LE(data + 1) == 0)
    orvo::EncodeFixed64LE(reinterpret_cast<uint8_t*>(&payload[1]), raw->last_transfer_id);
  w.m->on_message(raw, reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(size));
  check_sent(w.nat->sent[c], w.segment);
  check(raw->bitmaps.size() <= C_download_module::kMaxPeerBitmaps);
  for (const auto& [start, b] : raw->bitmaps) {
    check(b.bit_count >= 0 && b.bit_count <= C_download_module::kMaxBitmapBits);
    check(b.bytes.size() == segment_bitmap::bytes_for(b.bit_count));
    check(b.set_count >= 0 && b.set_count <= b.bit_count);
  }
  check(w.m->known_peers().size() <= std::max(known, C_download_module::kMaxKnownPeers));

  w.m->i_onBreak(c, raw);
  w.nat->sent.erase(c);
  w.m->transfer().records().clear();
  return 0;
}
