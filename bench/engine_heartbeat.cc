// The engine's 1-ms heartbeat: ticks against wall time, the spacing of the status calls (every 20
// ticks) and the CPU it costs, first idle and then with 10 started downloads, beside a bare
// clock_nanosleep(TIMER_ABSTIME) 1-ms loop measured the same way.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "datavault/data_vault.h"

namespace {

// Every measured run lasts this long: bare_loop stops at start plus kSeconds, and measure sleeps
// for it.
constexpr int kSeconds = 10;
constexpr int kJobs = 10;

// Returns the clock as one nanosecond count, e.g. 3 s and 250 ns give 3000000250.
int64_t now_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// One run's results; intervals_ns holds the gaps between consecutive status events, so N events
// give N-1 gaps.
struct figures {
  uint64_t ticks = 0;
  double wall_ms = 0;
  std::vector<int64_t> intervals_ns;
  double cpu_ms = 0;
};

// Takes the figures by value so it can sort the intervals without changing the caller's.
void print(const char* name, figures f) {
  std::sort(f.intervals_ns.begin(), f.intervals_ns.end());
  auto at = [&](double q) {
    if (f.intervals_ns.empty()) return 0.0;
    // The index is q times the count, rounded down and clamped to the last element: with 499
    // intervals, q=0.99 picks index 494 and q=0.5 picks 249. No intervals print 0.
    size_t i = std::min(f.intervals_ns.size() - 1, size_t(q * double(f.intervals_ns.size())));
    return double(f.intervals_ns[i]) / 1e6;
  };
  double max = f.intervals_ns.empty() ? 0.0 : double(f.intervals_ns.back()) / 1e6;
  std::printf("%-22s %9llu %9.0f %9.3f %9.3f %9.3f %9.0f\n", name,
              static_cast<unsigned long long>(f.ticks), f.wall_ms, at(0.50), at(0.99), max,
              f.cpu_ms);
}

// Sleeps to absolute deadlines that advance by exactly 1 ms from the start, so a late wake-up does
// not push the later ticks back.
figures bare_loop() {
  figures f;
  int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
  int64_t start = now_ns(CLOCK_MONOTONIC);
  int64_t end = start + int64_t(kSeconds) * 1000000000;
  // A last_status of 0 means no status mark yet, so the first mark records no interval.
  int64_t next = start + 1000000, last_status = 0;
  for (;;) {
    timespec ts{time_t(next / 1000000000), long(next % 1000000000)};
    // clock_nanosleep returns the error number instead of setting errno, so the loop retries on an
    // interrupt.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    int64_t now = now_ns(CLOCK_MONOTONIC);
    // The wake-up that passes the end is not counted as a tick.
    if (now >= end) break;
    // Every 20th tick stands for a status call, which gives about 499 intervals over 10 s.
    if (++f.ticks % 20 == 0) {
      if (last_status) f.intervals_ns.push_back(now - last_status);
      last_status = now;
    }
    next += 1000000;
  }
  f.wall_ms = double(now_ns(CLOCK_MONOTONIC) - start) / 1e6;
  f.cpu_ms = double(now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e6;
  return f;
}

// The lock keeps on_status and take from racing when they run on different threads.
class timing_view : public IStatusView {
 public:
  void on_status(status) override {
    int64_t now = now_ns(CLOCK_MONOTONIC);
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_) intervals_.push_back(now - last_);
    last_ = now;
  }
  // Resetting last_ means the next run's first event starts a new chain instead of measuring a gap
  // that spans two runs.
  std::vector<int64_t> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = 0;
    return std::move(intervals_);
  }

 private:
  std::mutex mutex_;
  int64_t last_ = 0;
  std::vector<int64_t> intervals_;
};

figures measure(core& engine, timing_view& view) {
  // Drops the events gathered before this run.
  view.take();
  figures f;
  uint32_t tick0 = engine.node().now();
  int64_t cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
  int64_t start = now_ns(CLOCK_MONOTONIC);
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  // Unsigned 32-bit subtraction stays correct even if the engine's counter wraps during the run.
  f.ticks = engine.node().now() - tick0;
  f.wall_ms = double(now_ns(CLOCK_MONOTONIC) - start) / 1e6;
  f.cpu_ms = double(now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e6;
  f.intervals_ns = view.take();
  return f;
}

// Answers every HEAD with the length of a 100 MiB video.
class head_server {
 public:
  head_server() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free port, and getsockname then reads it back.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // serve returns once accept fails, so the listener is shut down and closed before the join.
  ~head_server() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      std::string head;
      // Reads until the blank line that ends the headers, or until the peer closes; any body is
      // ignored.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, size_t(n));
      }
      const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\n";
      // The size minus one drops the terminating NUL, and MSG_NOSIGNAL keeps a peer that has
      // already closed from raising SIGPIPE.
      send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

int main() {
  std::printf("engine_heartbeat: %d s per run\n", kSeconds);
  std::printf("%-22s %9s %9s %9s %9s %9s %9s\n", "", "ticks", "wall_ms", "p50_ms", "p99_ms",
              "max_ms", "cpu_ms");
  print("bare 1-ms loop", bare_loop());

  std::string folder = (std::filesystem::temp_directory_path() / "orvo-heartbeat-bench/").string();
  std::filesystem::create_directories(folder);
  // The store and the view are declared outside the block so they outlive the engine, which holds
  // pointers to both.
  DataVault store(1);
  timing_view view;
  {
    core engine;
    engine.set_data_vault(&store);
    engine.set_status_view(&view);
    if (!engine.start(folder.c_str())) {
      std::fprintf(stderr, "the engine did not start\n");
      return 1;
    }
    print("engine, no download", measure(engine, view));

    // Declared after the engine inside the block, so the server is destroyed first.
    head_server server;
    for (int i = 0; i < kJobs; ++i) {
      std::string address =
          "http://127.0.0.1:" + std::to_string(server.port()) + "/v/bench/" + std::to_string(i) + ".flv";
      char name[40];
      // Pads i to 32 hexadecimal digits, e.g. 3 gives 31 zeros, then "3.flv". Forty bytes hold 36
      // characters and the NUL.
      std::snprintf(name, sizeof name, "%032x.flv", i);
      engine.add_download(address.c_str(), name);
    }
    print("engine, 10 jobs", measure(engine, view));
    engine.set_status_view(nullptr);
  }
  // The folder is removed only after the block has destroyed the engine.
  std::filesystem::remove_all(folder);
  return 0;
}
