/*
 * Answers the probe's single-request HTTP connections on loopback. Init sets up the listener and
 * an eventfd and starts HttpThread. Only the thread handles accepted connections: it answers each
 * one's first recv through Answer and then closes it. Term wakes the thread through the eventfd,
 * joins it, and only then closes the listener and the eventfd.
 */
#include "orvo_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "hostbridge/maker_hosts.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {

using platform::debug_printf;

// The maker's web host ("www.<domain>") from its site address.
std::string maker_web_host() {
  std::string site = ORVO_MAIN_SITE;
  size_t scheme = site.find("://");
  std::string host = scheme == std::string::npos ? site : site.substr(scheme + 3);
  return host.substr(0, host.find('/'));
}

std::string maker_domain() {
  std::string host = maker_web_host();
  size_t dot = host.find('.');
  // Keeps everything after the first dot of the host; a host without a dot is kept whole.
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

struct Waiting {
  int fd;
  uint32_t since;  // tick of the accept
};

}  // namespace

COrvoHttpServer::COrvoHttpServer(uint32_t silence_limit_ms)
    : reply_(PolicyReply()), silence_limit_ms_(silence_limit_ms) {}

COrvoHttpServer::~COrvoHttpServer() {
  if (socket_ >= 0) Term();
}

std::string COrvoHttpServer::PolicyReply() {
  return "HTTP/1.1 200 OK\r\n"
         "connection:close\r\n"
         "content-type:text/xml\r\n"
         "\r\n"
         "<?xml version=\"1.0\"?>\r\n"
         "<cross-domain-policy>\r\n"
         "    <allow-access-from domain=\"" + maker_web_host() + "\" />\r\n"
         "<allow-access-from domain=\"*." + maker_domain() + "\" />\r\n"
         "<allow-access-from domain=\"*\" />\r\n"
         "</cross-domain-policy>";
}

std::string COrvoHttpServer::Answer(std::string_view piece) const {
  const std::u16string text = platform::gbk_to_utf16(piece);
  // The piece is converted as a whole, so a GBK lead byte joins the next byte into one character
  // and can hide the name.
  if (!text.empty() && text.find(u"crossdomain.xml") != std::u16string::npos) return reply_;
  return "0";
}

int COrvoHttpServer::Init(uint16_t port) {
  debug_printf("Init\r\n");
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Each answered probe leaves a TIME_WAIT that would block a quick restart; on Linux the flag does
  // not share a port that another program listens on.
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Stops at the first failing call. The bound address is read back so that port 0 yields the port
  // actually chosen.
  bool ok = s >= 0 && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 1) == 0 &&
            getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ok = wake_fd_ >= 0;
  }
  if (ok) {
    // socket_ is set before the thread starts, because HttpThread returns at once while it is
    // negative.
    socket_ = s;
    port_ = ntohs(addr.sin_port);
    try {
      thread_ = std::thread(&COrvoHttpServer::HttpThread, this);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    debug_printf("Init failed!\r\n");
    // Undoes whatever was made before the failure, including the eventfd when the thread start
    // threw.
    if (s >= 0) close(s);
    if (wake_fd_ >= 0) close(wake_fd_);
    socket_ = wake_fd_ = -1;
    port_ = 0;
    return 0;
  }
  debug_printf("Init success!\r\n");
  return 1;
}

int COrvoHttpServer::Term() {
  debug_printf("Term\r\n");
  if (socket_ >= 0) {
    uint64_t one = 1;
    // Makes the eventfd readable; HttpThread sees this in fds[0] and leaves its loop.
    ssize_t r = write(wake_fd_, &one, sizeof one);
    (void)r;  // a wake-up already pending is as good
    // Joining first means the listener is never closed while the thread can still poll or accept
    // on it.
    if (thread_.joinable()) thread_.join();
    close(socket_);
    close(wake_fd_);
    socket_ = wake_fd_ = -1;
    port_ = 0;
  }
  return 1;
}

void COrvoHttpServer::HttpThread() {
  if (socket_ < 0) return;
  debug_printf("HttpThread start\r\n");
  std::vector<Waiting> waiting;  // oldest first
  std::vector<pollfd> fds;
  uint32_t pause_until = 0;
  bool paused = false;  // accept failed for want of resources: give the listener a rest
  for (;;) {
    uint32_t now = platform::GetTickCount();
    // Unsigned tick subtraction keeps the age right across a wrap of the tick counter. waiting is
    // oldest first, so expiry stops at the first entry that is still young.
    while (!waiting.empty() && now - waiting.front().since >= silence_limit_ms_) {
      close(waiting.front().fd);
      waiting.erase(waiting.begin());
    }
    if (paused && int32_t(now - pause_until) >= 0) paused = false;

    // Slot 0 is the wake-up and slot 1 the listener (-1 while paused, which poll skips). Slots
    // from 2 on are the waiting connections in order.
    fds.assign({{wake_fd_, POLLIN, 0}, {paused ? -1 : socket_, POLLIN, 0}});
    for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
    int timeout = -1;
    // Wakes when the oldest would expire: a limit of 5000 and an accept 1200 ms ago give 3800.
    // With nothing waiting and no pause, poll blocks.
    if (!waiting.empty()) timeout = int(silence_limit_ms_ - (now - waiting.front().since));
    if (paused && (timeout < 0 || int(pause_until - now) < timeout)) timeout = int(pause_until - now);
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents) break;

    // The first piece of each connection that has one.
    std::vector<Waiting> still;
    // fds[i + 2] matches waiting[i] because waiting has not changed since fds was built.
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (!fds[i + 2].revents) {
        still.push_back(waiting[i]);
        continue;
      }
      char buf[4096];
      ssize_t got = recv(waiting[i].fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
        still.push_back(waiting[i]);
        continue;
      }
      // An orderly close before any data (got 0) still gets the "0" answer; other recv errors
      // close without one.
      if (got >= 0) {
        std::string answer = Answer(std::string_view(buf, size_t(got)));
        if (!answer.empty()) {
          ssize_t sent = send(waiting[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          (void)sent;  // a client that left gets nothing
        }
      }
      close(waiting[i].fd);
    }
    waiting.swap(still);

    if (fds[1].revents) {
      for (;;) {
        // Accepts until none are pending. Resource errors pause the listener for 100 ticks instead
        // of spinning on it.
        int c = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            paused = true;
            pause_until = platform::GetTickCount() + 100;
          }
          break;  // EAGAIN, EINTR, ECONNABORTED and the rest: back to the poll
        }
        debug_printf("HttpThread 接到一个连接请求\r\n");
        // Keeps at most kMaxWaiting connections by dropping the oldest unanswered one to make
        // room.
        if (waiting.size() >= kMaxWaiting) {
          close(waiting.front().fd);
          waiting.erase(waiting.begin());
        }
        waiting.push_back({c, platform::GetTickCount()});
      }
    }
  }
  for (const Waiting& w : waiting) close(w.fd);
  debug_printf("HttpThread stopped\r\n");
}
