// Any byte stream as what the update host answers the service's self-update: the update page,
// then the package it names, fed in pieces to each connection the update opens on a stand-in
// engine (name lookups and the installation are stand-ins on the update's own worker). The first
// bytes plan the piece sizes, breaks and clock jumps. Checks that every request is one whole
// head, that what the update holds never passes its caps, and that a package handed to the
// installation is within the cap and offered as newer than the library.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "fakes/fake_engine.h"
#include "input_plan.h"
#include "platform/clock.h"
#include "platform/version_record.h"
#include "service/auto_update.h"

namespace {

using namespace livepeer;

void check(bool ok) {
  if (!ok) abort();
}

// Ticks move only when the input says so; sleeping takes real time, from any thread, so that the
// worker neither spins nor moves the clock.
class PlanClock : public platform::Clock {
 public:
  PlanClock() { platform::set_clock(this); }
  uint32_t tick_ms() override { return tick; }
  int64_t unix_seconds() override { return 1700000000 + tick / 1000; }
  void sleep_ms(uint32_t ms) override { platform::system_clock().sleep_ms(ms); }
  std::atomic<uint32_t> tick{5000};
};

// A library of version 21, made once in the current folder (testing/run_fuzzer.sh and
// fuzz/campaign.sh run each target in a folder of their own).
const std::string& library() {
  static const std::string path = [] {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) abort();
    const std::string lib = std::string(cwd) + "/liblivepeer.so";
    const std::string bytes = platform::make_version_record(
        {{"ProductVersion", "21"}, {"FileVersion", "21"}});
    const int fd = ::open(lib.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) abort();
    ::close(fd);
    return lib;
  }();
  return path;
}

bool ended(C_auto_update& update) {
  const std::string state = update.state_text();
  return (state == "version_ack" && update.package_address().empty()) ||
         state == "update_file" || state == "new_version_updated" ||
         state.compare(0, 14, "access answer ") == 0 || state.compare(0, 15, "install failed:") == 0;
}

void check_requests(const std::string& sent) {
  check(sent.compare(0, 4, "GET ") == 0);
  const size_t end = sent.find("\r\n\r\n");
  check(end != std::string::npos && end + 4 == sent.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PlanClock clock;
  input_plan in;
  if (!split_input(data, size, in)) return 0;
  auto [first, plan, plan_len, p, left] = in;

  fakes::FakeEngine engine;
  std::atomic<int> installs{0};
  C_auto_update::hooks h;
  h.resolve = [](const std::string&, uint32_t& ip, uint16_t& port) {
    ip = 0x7F000001;
    port = 8080;
    return true;
  };
  h.install = [&installs](const install_job& job) {
    check(job.package.size() <= size_t(C_auto_update::kMaxPackage));
    check(job.offered_version < 0 || job.offered_version > 21);
    ++installs;
    return std::string("not newer");
  };
  C_auto_update update("http://127.0.0.1:8080/bc_core_update.htm?", &engine, library(), h);
  size_t answered = 0;  // connects completed so far
  for (size_t step = 0; step < 256 && left > 0; ++step) {
    const uint8_t choice = plan[step % plan_len];
    // The worker resolves each address; wait for the connect it leads to (bounded).
    // Retries wait on the clock, which moves on meanwhile; an update that has ended asks for
    // nothing more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (engine.connects.size() == answered && std::chrono::steady_clock::now() < deadline &&
           !ended(update)) {
      update.step();
      if (engine.connects.size() > answered) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      clock.tick += 100;
    }
    if (engine.connects.size() == answered) break;
    const auto call = engine.connects[answered++];
    update.i_onConnect(::open("/dev/null", O_RDONLY | O_CLOEXEC), call.pending, call.ctx);
    const conn_t c = engine.last_attached;
    if (!engine.is_open(c)) continue;
    while (engine.is_open(c)) {
      const uint8_t cut = plan[(step + answered) % plan_len];
      size_t piece = size_t(cut & 0x7f) * 41 + 1;
      if (piece > left) piece = left;
      if (piece == 0 || (cut & 0x80 && choice & 0x80)) {
        update.i_onBreak(c, call.ctx);
        break;
      }
      update.i_onData(c, p, uint32_t(piece), call.ctx);
      p += piece;
      left -= piece;
      check(update.held_bytes() <= size_t(C_auto_update::kMaxPackage));
    }
    if (choice & 0x40) clock.tick += 5000;  // past a connect's or an answer's time limit
  }
  for (const auto& [c, sent] : engine.sent) check_requests(sent);
  return 0;
}
