/*
 * Runs the NAT type test as a state machine that step() advances, along with the codec for its
 * messages. The first connection goes to the server; its local port is then both listened on and
 * sent a hello carrying a fresh session. The server's first answer ends the test with 'F' or 'I',
 * or with 'U' starts a second connection from the same local port to the server's second address.
 * A kReached arriving on the listener with the matching session also ends the test. Any failure
 * stops the current attempt and starts a retry pause, and finish() closes every connection.
 */
#include "peers/nat_test.h"

#include <unistd.h>

#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "shared/coding.h"

namespace livepeer {
namespace nat_test_wire {
namespace {

// Reserves the full message size so the body appends without reallocating. The length field holds
// the whole message, head included.
std::string head(size_t size, uint32_t code) {
  std::string s;
  s.reserve(size);
  orvo::PutFixed32LE(s, uint32_t(size));
  orvo::PutFixed32LE(s, code);
  orvo::PutFixed32LE(s, 0);
  return s;
}

// Only the codes the server sends have a size. kHello and kSecond map to 0, so read() rejects them
// as bad.
size_t size_of(uint32_t code) {
  switch (code) {
    case kReached:
      return kReachedSize;
    case kWait:
      return kWaitSize;
    case kFirstAnswer:
      return kFirstAnswerSize;
    case kSecondAnswer:
      return kSecondAnswerSize;
    default:
      return 0;
  }
}

}  // namespace

// 12-byte head plus an 8-byte session gives the 20 of kHelloSize.
std::string hello(uint64_t session) {
  std::string s = head(kHelloSize, kHello);
  orvo::PutFixed64LE(s, session);
  return s;
}

// 12-byte head plus a 2-byte port gives 14.
std::string second(uint16_t out_port) {
  std::string s = head(kSecondSize, kSecond);
  orvo::PutFixed16LE(s, out_port);
  return s;
}

// Needs the 12-byte head before it can judge the length. `used` is set only on done. For a 21-byte
// kFirstAnswer: letter at 12, out_port at 13, second_ip at 15, second_port at 19. For kReached:
// letter at 12 and session at 13 to 20.
read_status read(const uint8_t* p, size_t size, message& out, size_t& used) {
  if (size < kHeadSize) return read_status::more;
  const uint32_t length = orvo::DecodeFixed32LE(p);
  out = message{};
  out.code = orvo::DecodeFixed32LE(p + 4);
  if (length < kHeadSize || length > kMaxSize || length != size_of(out.code))
    return read_status::bad;
  if (size < length) return read_status::more;
  switch (out.code) {
    case kFirstAnswer:
      out.letter = p[12];
      out.out_port = orvo::DecodeFixed16LE(p + 13);
      out.second_ip = orvo::DecodeFixed32LE(p + 15);
      out.second_port = orvo::DecodeFixed16LE(p + 19);
      break;
    case kSecondAnswer:
      out.letter = p[12];
      break;
    case kReached:
      out.letter = p[12];
      out.session = orvo::DecodeFixed64LE(p + 13);
      break;
    default:
      break;
  }
  used = length;
  return read_status::done;
}

}  // namespace nat_test_wire

namespace {

// A uint32 millisecond tick. Unsigned subtraction keeps `tick - heard` right across wraparound.
uint32_t now() { return platform::GetTickCount(); }
bool found_letter(uint8_t l) { return l == 'F' || l == 'I'; }

}  // namespace

namespace wire = nat_test_wire;

C_nat_test::C_nat_test(tcp_module_factory engine) : factory_(std::move(engine)) {}

C_nat_test::~C_nat_test() {
  if (!engine_) return;
  close_accepted();
  stop(false);
}

void C_nat_test::set_server(uint32_t ip, uint16_t port) {
  server_ip_ = ip;
  server_port_ = port;
}

// After finish, the engine is released here rather than inside finish(), which is reached from the
// engine's own callbacks. A failed creation or start leaves no engine, and the next step tries
// again.
bool C_nat_test::step() {
  if (finished_) {
    engine_.reset();  // finish() closed everything it held
    return false;
  }
  if (!engine_) {
    engine_ = factory_ ? factory_(this) : std::unique_ptr<I_tcpModule>(create_tcp_module(this, true));
    if (engine_ && !engine_->start_engine(true)) engine_.reset();
    if (!engine_) return false;
  }
  const uint32_t tick = now();
  // Example: heard at 1000 and tick at 31000 gives 30000 >= kSilenceMs, so the attempt fails.
  if (current_ && tick - current_->heard >= kSilenceMs) stop(true);
  if (!current_ && server_ip_ != 0 && !pause_.waiting(tick)) start_first(tick);
  return engine_->poll();
}

// Only a connect that cannot even be started fails here. A failed connect arrives later as a
// negative socket in i_onConnect.
void C_nat_test::start_first(uint32_t tick) {
  current_ = std::make_unique<test_conn>();
  current_->created = current_->heard = tick;
  current_->remote_ip = server_ip_;
  current_->remote_port = server_port_;
  current_->name = "first";
  current_->conn = engine_->connect_to(server_ip_, server_port_, 0, 0, nullptr, kConnectMs);
  if (!current_->conn) {
    current_.reset();
    pause_.failed(tick);
  }
}

// The local address is copied out before stop() drops current_. The second connection binds to the
// same local port so the server can compare outside ports. stop(false) starts no pause, because
// the first stage succeeded.
void C_nat_test::start_second(uint32_t ip, uint16_t port, uint16_t out_port) {
  const uint32_t local_ip = current_->local_ip;
  const uint16_t local_port = current_->local_port;
  stop(false);
  current_ = std::make_unique<test_conn>();
  current_->created = current_->heard = now();
  current_->remote_ip = ip;
  current_->remote_port = port;
  current_->local_ip = local_ip;
  current_->local_port = local_port;
  current_->name = std::to_string(out_port);
  current_->conn = engine_->connect_to(ip, port, local_ip, local_port, nullptr, kConnectMs);
  if (!current_->conn) stop(true);
}

// Accepted connections stay open. Only finish() and the 'U' branch close them.
void C_nat_test::stop(bool failed) {
  if (listening_) engine_->close(listening_);
  listening_ = 0;
  if (current_) engine_->close(current_->conn);
  current_.reset();
  if (failed) pause_.failed(now());
}

void C_nat_test::close_accepted() {
  for (const auto& [c, rec] : accepted_) engine_->close(c);
  accepted_.clear();
}

void C_nat_test::finish(char letter) {
  letter_ = letter;
  finished_ = true;
  close_accepted();
  stop(false);
}

// A socket for a handle other than the current pending one is closed. For the first connection,
// its local port must be read before attaching, because the listener and the second connection
// reuse it. The second connection sends back the out port kept in its name.
void C_nat_test::i_onConnect(socket_t s, conn_t pending, void*) {
  if (!current_ || current_->conn != pending) {
    if (s >= 0) ::close(s);
    return;
  }
  current_->conn = 0;  // the pending handle is gone
  if (s < 0) {
    stop(true);
    return;
  }
  const bool first = current_->name == "first";
  const conn_t c = first && !local_address(s, current_->local_ip, current_->local_port)
                       ? 0
                       : engine_->attach_socket(s, nullptr, 0);
  if (!c) {
    ::close(s);
    stop(true);
    return;
  }
  current_->conn = c;
  current_->heard = now();
  std::string msg;
  if (first) {
    listening_ = engine_->listen(current_->local_port);
    if (!listening_) {
      stop(true);
      return;
    }
    current_->session = ids_.next();
    msg = wire::hello(current_->session);
  } else {
    msg = wire::second(uint16_t(parse_u64(current_->name)));
  }
  if (!engine_->send(c, msg.data(), uint32_t(msg.size()))) stop(true);
}

// Data from the current connection goes to the stage that its name selects. Data from a handle
// that is neither current nor accepted returns false.
bool C_nat_test::i_onData(conn_t c, const uint8_t* data, uint32_t len, void*) {
  if (current_ && c == current_->conn) {
    current_->buffer.append(reinterpret_cast<const char*>(data), len);
    current_->heard = now();
    return current_->name == "first" ? first_data() : second_data();
  }
  auto it = accepted_.find(c);
  if (it == accepted_.end()) return false;
  it->second.buffer.append(reinterpret_cast<const char*>(data), len);
  accepted_data(c);
  return true;
}

// Each kWait is skipped. The first kFirstAnswer decides the stage and returns with the rest
// unread. A bad or unexpected message calls stop(true), which clears current_ and ends the loop.
bool C_nat_test::first_data() {
  // Read messages are dropped from the buffer once per arrival, not one by one: a server that
  // sends nothing but waits would otherwise cost a move of the whole buffer per message.
  size_t read = 0;
  while (current_) {
    std::string& buffer = current_->buffer;
    wire::message m;
    size_t used = 0;
    const wire::read_status st = wire::read(reinterpret_cast<const uint8_t*>(buffer.data()) + read,
                                            buffer.size() - read, m, used);
    if (st == wire::read_status::more) {
      buffer.erase(0, read);
      return true;
    }
    read += used;
    if (st == wire::read_status::done && m.code == wire::kWait) continue;
    if (st == wire::read_status::done && m.code == wire::kFirstAnswer) {
      if (found_letter(m.letter)) {
        finish(char(m.letter));
      } else if (m.letter == 'U') {
        close_accepted();
        platform::out_printf("out port = %d\n", int(m.out_port));
        start_second(m.second_ip, m.second_port, m.out_port);
      } else {
        stop(true);
      }
      return true;
    }
    stop(true);
  }
  return true;
}

// Exactly one message is expected. Anything other than a kSecondAnswer with 'S' or 'P' fails the
// attempt.
bool C_nat_test::second_data() {
  wire::message m;
  size_t used = 0;
  const wire::read_status st = wire::read(
      reinterpret_cast<const uint8_t*>(current_->buffer.data()), current_->buffer.size(), m, used);
  if (st == wire::read_status::more) return true;
  if (st == wire::read_status::done && m.code == wire::kSecondAnswer &&
      (m.letter == 'S' || m.letter == 'P'))
    finish(char(m.letter));
  else
    stop(true);
  return true;
}

// The server reached our listener. The message counts only while the first stage still runs and
// the session matches. A kReached from an older attempt carries another session and is simply
// closed.
void C_nat_test::accepted_data(conn_t c) {
  std::string& buffer = accepted_[c].buffer;
  wire::message m;
  size_t used = 0;
  const wire::read_status st =
      wire::read(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(), m, used);
  if (st == wire::read_status::more) return;
  if (st == wire::read_status::done && m.code == wire::kReached && found_letter(m.letter) &&
      current_ && current_->name == "first" && m.session == current_->session) {
    finish(char(m.letter));  // closes every accepted connection, this one too
    return;
  }
  engine_->close(c);
  accepted_.erase(c);
}

// After finish the socket is refused and closed. The listening handle is not needed, since there
// is at most one listener.
void C_nat_test::i_onAccept(conn_t, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                            uint32_t local_ip, uint16_t local_port) {
  const conn_t c = finished_ ? 0 : engine_->attach_socket(s, nullptr, 0);
  if (!c) {
    ::close(s);
    return;
  }
  test_conn& rec = accepted_[c];
  rec.conn = c;
  rec.created = rec.heard = now();
  rec.remote_ip = remote_ip;
  rec.remote_port = remote_port;
  rec.local_ip = local_ip;
  rec.local_port = local_port;
}

// A break on the current connection fails the attempt. Any other handle is closed and forgotten,
// and the erase does nothing for an unknown one.
void C_nat_test::i_onBreak(conn_t c, void*) {
  if (current_ && c == current_->conn) {
    stop(true);
    return;
  }
  engine_->close(c);
  accepted_.erase(c);
}

}  // namespace livepeer
