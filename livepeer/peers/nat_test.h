#pragma once
// The NAT type test against the stream's NAT-test server. The server decides the letter: it tries
// to connect back to the local port of our connection to it ('F' or 'I' when it can), and
// otherwise looks at whether a second connection from that same local port to its second address
// keeps the outside port ('P') or not ('S'). Until a letter is taken the letter is 'U'.
//
// Ownership: the test owns its engine and every connection of it; whenever it finishes it closes
// them all, and the engine goes at the next step.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "net/interfaces.h"
#include "net/retry_pause.h"
#include "net/tcp_module.h"
#include "net/time_ids.h"

namespace livepeer {

// The messages of the test. Little-endian; every message starts with length (u32, the whole
// message), code (u32) and a third u32 that is 0.
namespace nat_test_wire {
inline constexpr size_t kHeadSize = 12;
inline constexpr size_t kMaxSize = 64;  // no message of the test is longer
inline constexpr uint32_t kHello = 1001, kSecond = 1002, kReached = 1003, kWait = 1004,
                          kFirstAnswer = 1005, kSecondAnswer = 1006;
inline constexpr size_t kHelloSize = 20, kSecondSize = 14, kReachedSize = 21, kWaitSize = 12,
                        kFirstAnswerSize = 21, kSecondAnswerSize = 13;

std::string hello(uint64_t session);
std::string second(uint16_t out_port);

struct message {
  uint32_t code = 0;
  uint8_t letter = 0;
  uint16_t out_port = 0;      // 1005
  uint32_t second_ip = 0;     // 1005
  uint16_t second_port = 0;   // 1005
  uint64_t session = 0;       // 1003
};
enum class read_status { more, done, bad };
// The message at the front of `data`: `bad` when its length is below the head, above kMaxSize or
// not the size of its code (codes the server sends only).
read_status read(const uint8_t* data, size_t size, message& out, size_t& used);
}  // namespace nat_test_wire

class I_nat_test {
 public:
  virtual ~I_nat_test() = default;
  // The server's address (host order); 0 while unknown.
  virtual void set_server(uint32_t ip, uint16_t port) = 0;
  // One pass; true when the test's engine did work.
  virtual bool step() = 0;
  virtual bool finished() const = 0;
  virtual char letter() const = 0;
};

class C_nat_test final : public I_nat_test, private I_dataHandler {
 public:
  static constexpr uint32_t kConnectMs = 4000;
  // A server that accepts and then says nothing must not hold the test for good.
  static constexpr uint32_t kSilenceMs = 30000;
  // No new first connection this soon after a failed attempt.
  static constexpr uint32_t kRetryPauseMs = 1000;

  // An empty factory: a real engine that shares ports.
  explicit C_nat_test(tcp_module_factory engine = {});
  ~C_nat_test() override;
  C_nat_test(const C_nat_test&) = delete;
  C_nat_test& operator=(const C_nat_test&) = delete;

  void set_server(uint32_t ip, uint16_t port) override;
  bool step() override;
  bool finished() const override { return finished_; }
  char letter() const override { return letter_; }

  // What a step runs: none, the first connection, or the second (named by the out port).
  bool running() const { return current_ != nullptr; }
  bool has_engine() const { return engine_ != nullptr; }
  uint64_t session() const { return current_ ? current_->session : 0; }

 private:
  struct test_conn {
    conn_t conn = 0;
    uint32_t created = 0;
    uint32_t heard = 0;  // the last message, or the creation
    uint32_t remote_ip = 0;
    uint16_t remote_port = 0;
    uint32_t local_ip = 0;
    uint16_t local_port = 0;
    uint64_t session = 0;
    std::string name;  // "first", or the out port in decimal
    std::string buffer;
  };

  void start_first(uint32_t now);
  void start_second(uint32_t ip, uint16_t port, uint16_t out_port);
  // Closes the listener and the connection and drops the record; `failed` starts the pause.
  void stop(bool failed);
  void finish(char letter);
  void close_accepted();
  bool first_data();
  bool second_data();
  void accepted_data(conn_t c);

  void i_onAccept(conn_t listener, socket_t s, uint32_t remote_ip, uint16_t remote_port,
                  uint32_t local_ip, uint16_t local_port) override;
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override;
  bool i_onData(conn_t c, const uint8_t* data, uint32_t len, void* ctx) override;
  void i_onBreak(conn_t c, void* ctx) override;
  void i_onSent(conn_t, void*) override {}
  void i_onLoop() override {}

  tcp_module_factory factory_;
  std::map<conn_t, test_conn> accepted_;
  std::unique_ptr<test_conn> current_;
  conn_t listening_ = 0;
  uint32_t server_ip_ = 0;
  uint16_t server_port_ = 0;
  std::unique_ptr<I_tcpModule> engine_;
  bool finished_ = false;
  char letter_ = 'U';
  time_ids ids_;
  retry_pause pause_{kRetryPauseMs, kRetryPauseMs};
};

}  // namespace livepeer
