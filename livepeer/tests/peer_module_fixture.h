#pragma once
// A download module with real segment storage and a fake NAT module, for the tests of its peer
// side. Peers reach it as they would: an accepted socket that sends its request, or a connect
// the module starts, completed with a loopback socket and answered. Every byte the module sends
// is kept per connection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "fakes/fake_parts.h"
#include "fakes/fake_source.h"
#include "fakes/loopback.h"
#include "fakes/module_setup.h"
#include "module/download_module.h"
#include "module/segment_format.h"
#include "module/storage.h"
#include "peers/peer_messages.h"
#include "peers/peer_session.h"
#include "segment_maker.h"

namespace livepeer::testing {

using namespace fakes;

constexpr uint32_t kOwnIp = 0x0A010203;  // 10.1.2.3
const std::array<uint8_t, 8> kOwnMac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 0};

inline peer_record peer_at(uint32_t ip, uint16_t port = 20800, uint8_t mac0 = 1) {
  peer_record r;
  r.id.ip = ip;
  r.id.port = port;
  r.id.mac[0] = mac0;
  r.public_ip = ip;
  r.local_ip = ip;
  r.nat_type = 'R';
  return r;
}

class PeerModuleTest : public ::testing::Test {
 protected:
  PeerModuleTest() : clock_(10000, 1700000000) {}
  ~PeerModuleTest() override { m_.reset(); }

  // A module that had `parameters` and a first answer listing `starts` (no segment data yet).
  void make(const std::string& parameters = "", const std::vector<int64_t>& starts = {}) {
    m_.reset();
    taken_.clear();
    download_env e = fixed_env([this] { return rank_; }, kOwnMac, &public_is_local_);
    e.make_nat_module = [this](I_nat_handler*) {
      nat_ = new FakeNat;
      nat_->reach_peers = true;
      return nat_;
    };
    e.make_tracker = answered_tracker(&tracker_, 100);
    e.make_log_server = [](const std::string&, I_tcpModule*) -> C_log_server* { return nullptr; };
    e.make_source = [](const source_params&) { return new FakeSource; };
    m_ = std::make_unique<C_download_module>(module_params(), e);
    start_listed(*m_, &sink_, parameters, starts);
    ASSERT_EQ(m_->module_phase(), 1u);
  }

  // Lists `start` and puts the packaged segment into storage under it, as the HTTP source
  // would: all of it, or only its header and first block. Without data it is only listed.
  void store(const std::string& seg, int64_t start, bool all_blocks = true, bool with_data = true) {
    const std::string text = time_answer("10.1.2.3", {start});
    m_->on_time_answer(text.c_str(), uint32_t(text.size()), false);
    I_file* f = m_->storage()->get(start);
    ASSERT_NE(f, nullptr);
    if (!with_data) return;
    segment_table t;
    ASSERT_EQ(read_segment_table(bytes(seg), seg.size(), &t), table_status::ok);
    ASSERT_TRUE(f->alloc(int32_t(seg.size())));
    ASSERT_TRUE(f->set_header(bytes(seg), t.header_length, {}));
    for (int32_t i = 0; i < t.n; ++i) {
      if (!all_blocks && i > 0) break;
      ASSERT_TRUE(f->put_block(t.frame(i), bytes(seg) + t.block_start(i), t.block_size(i), {}));
    }
  }

  // A peer that connected to the module and sent its request; its connection once ready (the
  // answer and the segment bitmaps are in sent(c)), else 0.
  conn_t accept(const peer_record& remote, uint16_t rank = 0, bool handshake = true) {
    LoopbackPair pair;
    EXPECT_TRUE(make_loopback(pair));
    const size_t before = nat_->attached.size();
    m_->i_onAccept(m_->listen_conn(), pair.take_client(), remote.public_ip, 40000, kOwnIp, 20800);
    if (nat_->attached.size() == before) return 0;
    const conn_t c = nat_->attached.back();
    if (!handshake) return c;
    return feed(c, C_peer_session::encode_request(m_->ids(), rank, remote)) ? c : 0;
  }
  // A connection the module opens to `remote`, by hand as connect_peer_entry would: the
  // context, its session and the known entry; then connected, asked and answered. Its
  // connection, 0 when the module refused the peer.
  conn_t dial(const peer_record& remote, uint16_t rank = 0, bool answer = true) {
    auto ctx = std::make_unique<peer_context>();
    ctx->session = std::make_unique<C_peer_session>(m_.get(), m_->lan_rank());
    ctx->session->start(m_->ids(), m_->own_record(), ctx.get(), true);
    ctx->outgoing = 1;
    ctx->id = remote.id;
    ctx->remote_ip = remote.public_ip;
    ctx->remote_port = remote.id.port;
    peer_context* raw = ctx.get();
    const conn_t pending = nat_->connect_to(remote.public_ip, remote.id.port, 0, 0, raw, 4000);
    ctx->conn = pending;
    m_->pending_peers()[pending] = std::move(ctx);
    auto& known = m_->known_peers();
    if (!known.count(remote.id)) known[remote.id].record = remote;
    if (!known.at(remote.id).conn) known.at(remote.id).conn = pending;
    LoopbackPair pair;
    EXPECT_TRUE(make_loopback(pair));
    m_->i_onConnect(pair.take_client(), pending, raw);
    const conn_t c = nat_->attached.back();
    clock_.advance(20);
    m_->step();  // the "peer" step sends the request
    EXPECT_EQ(sent(c), C_peer_session::encode_request(m_->ids(), m_->lan_rank(), m_->own_record()));
    taken_[c] = sent(c).size();
    if (!answer) return c;
    return feed(c, C_peer_session::encode_answer(rank, remote)) ? c : 0;
  }

  // Bytes on the module's socket dispatch; false when the module dropped the connection.
  bool feed(conn_t c, const std::string& bytes) {
    return m_->i_onData(c, reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size()),
                        nat_->contexts.at(c));
  }
  // One message (its payload, without the frame head).
  bool message(conn_t c, const std::vector<uint8_t>& frame) {
    return feed(c, std::string(frame.begin(), frame.end()));
  }
  // All the module sent on `c`.
  std::string sent(conn_t c) const {
    auto it = nat_->sent.find(c);
    return it == nat_->sent.end() ? std::string() : it->second;
  }
  // What the module sent on `c` since the last call.
  std::string fresh(conn_t c) {
    const std::string all = sent(c);
    const std::string out = all.substr(taken_[c]);
    taken_[c] = all.size();
    return out;
  }
  peer_context* ctx(conn_t c) {
    auto it = m_->ready_peers().find(c);
    if (it != m_->ready_peers().end()) return it->second.get();
    it = m_->pending_peers().find(c);
    return it != m_->pending_peers().end() ? it->second.get() : nullptr;
  }
  bool open(conn_t c) const { return nat_->open.count(c) != 0; }

  FakeClock clock_;
  FakeSink sink_;
  uint32_t rank_ = 4;
  bool public_is_local_ = false;
  FakeNat* nat_ = nullptr;
  FakeTracker* tracker_ = nullptr;
  std::map<conn_t, size_t> taken_;
  std::unique_ptr<C_download_module> m_;
};

inline std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace livepeer::testing
