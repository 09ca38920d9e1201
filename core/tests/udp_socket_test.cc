// The engine's UDP socket on loopback: what reaches the handler, what send_to refuses, how close
// ends the receive thread, and the choice of port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "peers/udp_socket.h"

namespace {

struct received {
  std::vector<uint8_t> bytes;
  uint32_t ip;
  uint16_t port;
};

class collecting_handler : public recv_handler {
 public:
  void on_datagram(const char* data, int length, uint32_t ip, uint16_t port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back({std::vector<uint8_t>(data, data + length), ip, port});
    cv_.notify_all();
  }
  // Waits (bounded) until n datagrams arrived; what arrived by then.
  std::vector<received> wait_for(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<received> got_;
};

// A plain UDP socket on 127.0.0.1 at an ephemeral port.
struct plain_socket {
  plain_socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = a.sin_port;
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~plain_socket() { ::close(fd); }
  void send(const std::vector<uint8_t>& bytes, uint16_t to_port_host) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(to_port_host);
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              ssize_t(bytes.size()));
  }
  // The next datagram's length, or -1 after 200 ms.
  ssize_t receive() {
    std::vector<uint8_t> b(70000);
    return ::recv(fd, b.data(), b.size(), 0);
  }
  int fd;
  uint16_t port;  // network order
};

TEST(UdpSocket, DropsEmptyAndOversizedDatagramsAndKeepsReceiving) {
  collecting_handler handler;
  udp_socket s(&handler);
  ASSERT_TRUE(s.bind_first_free_port());
  EXPECT_GE(s.port(), udp_socket::kFirstPort);
  plain_socket peer;
  peer.send({}, s.port());
  peer.send(std::vector<uint8_t>(4097, 1), s.port());
  peer.send(std::vector<uint8_t>(65507, 2), s.port());
  peer.send(std::vector<uint8_t>(4096, 3), s.port());
  peer.send({9, 8, 7}, s.port());
  auto got = handler.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(4096, 3));
  EXPECT_EQ(got[1].bytes, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(got[1].ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(got[1].port, peer.port);

  // Closing wakes the blocked receive; a send afterwards finds no socket.
  auto closed = std::async(std::launch::async, [&] { s.close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  closed.get();
  EXPECT_EQ(s.handle(), -1);
  const uint8_t one = 1;
  EXPECT_FALSE(s.send_to(htonl(INADDR_LOOPBACK), peer.port, &one, 1, false));
}

TEST(UdpSocket, SendToRefusesUnusableDestinations) {
  udp_socket s(nullptr);
  ASSERT_TRUE(s.bind_first_free_port());
  plain_socket peer;
  const uint32_t own_broadcast = inet_addr("127.0.0.5");
  s.set_broadcast_addresses({own_broadcast});
  const std::vector<uint8_t> data = {1, 2, 3};
  const struct {
    const char* ip;
    uint32_t port_word;
    bool broadcast;
  } refused[] = {
      {"127.0.0.1", 0, false},                 // port 0
      {"127.0.0.1", 0x10000, false},           // only the low 16 bits are the port
      {"0.0.0.0", peer.port, false},           // this network
      {"0.1.2.3", peer.port, false},
      {"224.0.0.1", peer.port, false},         // multicast
      {"239.255.255.250", peer.port, false},
      {"240.0.0.1", peer.port, false},         // reserved
      {"255.255.255.255", peer.port, false},   // limited broadcast
      {"255.255.255.255", peer.port, true},
      {"127.0.0.5", peer.port, false},         // an own interface's broadcast, not for greetings
      {"127.0.0.1", peer.port, true},          // a greeting to an address that is not one
  };
  for (const auto& r : refused)
    EXPECT_FALSE(s.send_to(inet_addr(r.ip), r.port_word, data.data(), 3, r.broadcast)) << r.ip;
  EXPECT_FALSE(s.send_to(htonl(INADDR_LOOPBACK), peer.port, nullptr, 3, false));
  EXPECT_FALSE(s.send_to(htonl(INADDR_LOOPBACK), peer.port, data.data(), 0, false));
  EXPECT_EQ(peer.receive(), -1);
  EXPECT_TRUE(s.send_to(htonl(INADDR_LOOPBACK), peer.port, data.data(), 3, false));
  EXPECT_EQ(peer.receive(), 3);
  EXPECT_TRUE(s.send_to(own_broadcast, peer.port, data.data(), 3, true));
}

// In a network namespace of its own, so that the first port is surely free to hold.
TEST(UdpSocket, TakesTheNextPortWhenTheFirstIsHeld) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    int held = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(udp_socket::kFirstPort);
    if (::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    udp_socket s(nullptr);
    if (!s.bind_first_free_port()) ::_exit(3);
    ::_exit(s.port() == udp_socket::kFirstPort + 1 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
