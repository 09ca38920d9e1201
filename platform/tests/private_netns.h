#pragma once
// A network namespace of its own for the calling thread, for the tests that read the machine's
// network interfaces. The suite runs where only `lo` exists, so such a test makes the interfaces
// it reads (Ethernet links with the hardware and IPv4 addresses it chooses) where no other test
// sees them. At the end of the scope the thread returns to the namespace it came from, and the private
// one vanishes with its links.
//
// Only the calling thread moves, and the `ip` children it starts; other threads stay where they
// were. Making the namespace needs root in the current user namespace, which ./test gives to any
// user; elsewhere `ok()` is false and `why()` says what failed: use ORVO_SKIP_OR_FAIL with it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

// Skips the current GoogleTest test with `why` on one line; with CI set in the environment the
// test fails instead, so that a CI run never passes by skipping.
#define ORVO_SKIP_OR_FAIL(why)                       \
  do {                                               \
    if (std::getenv("CI") && *std::getenv("CI"))     \
      FAIL() << (why);                               \
    else                                             \
      GTEST_SKIP() << (why);                         \
  } while (0)

class PrivateNetns {
 public:
  PrivateNetns() {
    old_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0) {
      why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("cannot make a network namespace (needs root, or ./test): ") +
             std::strerror(errno);
      return;
    }
    entered_ = true;
    ok_ = ip({"link", "set", "lo", "up"});
  }
  ~PrivateNetns() {
    if (entered_) ::setns(old_, CLONE_NEWNET);
    if (old_ >= 0) ::close(old_);
  }
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // An Ethernet link `name` with the hardware address `mac` ("02:00:00:00:00:01") and, unless
  // empty, the IPv4 address `address` ("10.77.1.2/24"); up unless `up` is false. It is an empty
  // bridge: some kernels have no dummy links, and every kernel that runs the suite has bridges.
  bool add_link(const std::string& name, const std::string& mac, const std::string& address,
                bool up = true) {
    if (!ok_) return false;
    bool done = ip({"link", "add", name, "address", mac, "type", "bridge"});
    if (done && !address.empty()) done = ip({"addr", "add", address, "dev", name});
    if (done && up) done = ip({"link", "set", name, "up"});
    return done;
  }

  // One `ip` command in the namespace ({"route", "add", ...}), bounded to ten seconds; its errors
  // go to the test's output.
  bool ip(const std::vector<std::string>& args) {
    if (!entered_) return false;  // never in the namespace the test came from
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string path = platform::find_on_path("ip");
    platform::SpawnResult child = platform::spawn_process(path.empty() ? "/usr/sbin/ip" : path, argv);
    if (child.error != 0) {
      why_ = "cannot run ip: " + std::string(std::strerror(child.error));
      return false;
    }
    int status = -1;
    if (!platform::wait_process(child.pidfd, -1, 10000)) platform::signal_process(child.pidfd, SIGKILL);
    platform::wait_process(child.pidfd, -1, 10000);
    platform::reap_process(child.pidfd, &status);
    ::close(child.pidfd);
    if (status != 0) {
      why_ = "ip";
      for (const std::string& a : args) why_ += " " + a;
      why_ += " failed";
      return false;
    }
    return true;
  }

 private:
  int old_ = -1;
  bool entered_ = false;
  bool ok_ = false;
  std::string why_;
};
