// Any byte stream as what the stream's HTTP source servers answer, fed in pieces to the source of
// one download module over a stand-in engine: a "meta.dat" task or a segment task, with the
// connections it opens completed, broken and answered as the plan bytes say and the clock moving
// on (so that splits, slow connections, penalties and time-outs happen too). Checks that the file
// handed on is one run of pieces that ends once, no longer than the size announced and the
// source's cap, that every request sent is one whole head, and that a cancelled or finished task
// leaves no connection open.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fakes/fake_clock.h"
#include "fakes/fake_nat.h"
#include "input_plan.h"
#include "module/down_file_parser.h"
#include "module/download_source.h"

namespace {

using namespace livepeer;

void check(bool ok) {
  if (!ok) abort();
}

struct task_seen {
  int64_t size = -1;
  int64_t delivered = 0;
  bool ended = false;
};

class Sink : public I_source_data_handler {
 public:
  void on_source_data(source_task* t, const uint8_t* data, uint32_t length) override {
    task_seen& s = seen[t];
    check(!s.ended);
    if (!data) {
      check(length == 0);
      s.ended = true;
      return;
    }
    check(length > 0);
    s.delivered += length;
    check(s.delivered <= C_download_source::kMaxFileSize);
    if (s.size >= 0) check(s.delivered <= s.size);
  }
  void on_source_size(source_task* t, int64_t size) override {
    check(size >= 0 && size <= C_download_source::kMaxFileSize);
    seen[t].size = size;
  }
  std::map<source_task*, task_seen> seen;
};

class Parsers : public I_file_format_parser {
 public:
  I_download_file_parser* create_parser() override { return new C_down_file_parser(""); }
  void release_parser(I_download_file_parser* p) override { delete p; }
};

// Every request is heads only, each ending with an empty line.
void check_requests(const std::string& sent) {
  size_t at = 0;
  while (at < sent.size()) {
    check(sent.compare(at, 4, "GET ") == 0);
    const size_t end = sent.find("\r\n\r\n", at);
    check(end != std::string::npos);
    at = end + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fakes::FakeClock clock(10000, 1700000000);
  // The first byte sets the task; the plan follows.
  input_plan in;
  if (size < 1 || !split_input(data + 1, size - 1, in, 16)) return 0;
  const bool meta = data[0] & 1;
  auto [first, plan, plan_len, p, left] = in;

  fakes::FakeNat engine;
  Sink sink;
  Parsers parsers;
  set_source_resolver([](const std::string&) {
    return std::vector<uint32_t>{0x7f000001, 0x7f000002, 0x7f000003};
  });
  source_params params;
  params.path = "prog/stream/";
  params.port = 8080;
  params.raw_http_source = "127.0.0.1:8080/live";
  params.tcp = &engine;
  params.handler = &sink;
  params.parsers = &parsers;
  if (data[0] & 2) params.parameter_text = "[source_info]\nmax_connections=3\nadd_connection_interval=500\n";
  {
    C_download_source source(params);
    set_source_resolver({});
    source_task* task = source.create_task(meta ? -1 : int64_t(data[0] >> 2), (data[0] & 4) ? 40000 : -1);
    if (!task) return 0;
    bool cancelled = false;
    size_t completed = 0;  // connects answered so far
    for (size_t step = 0; step < 4096 && (left > 0 || step < plan_len); ++step) {
      const uint8_t choice = plan[step % plan_len];
      clock.advance((choice & 0x0f) * 50);
      source.step();
      while (completed < engine.connects.size()) {
        const auto& call = engine.connects[completed++];
        if (choice & 0x10) {
          source.i_onConnect(-1, call.id, call.ctx);
        } else {
          const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (s < 0) return 0;
          source.i_onConnect(s, call.id, call.ctx);
        }
      }
      // The connection the piece goes to: one of those still open, picked by the plan.
      std::vector<conn_t> live;
      for (conn_t c : engine.attached)
        if (engine.open.count(c)) live.push_back(c);
      if (live.empty()) {
        if (left == 0) break;
        continue;
      }
      const conn_t c = live[(choice >> 5) % live.size()];
      void* ctx = engine.contexts.at(c);
      if ((choice & 0xe0) == 0xe0) {
        source.i_onBreak(c, ctx);
        continue;
      }
      size_t piece = size_t(choice) * 29 + 1;
      if (piece > left) piece = left;
      if (piece > 0) {
        source.i_onData(c, p, uint32_t(piece), ctx);
        p += piece;
        left -= piece;
      }
      if (sink.seen[task].ended) break;
      if (left == 0 && (choice & 0x80)) {
        source.cancel_task(task);
        cancelled = true;
        break;
      }
    }
    for (const auto& [c, sent] : engine.sent) check_requests(sent);
    if (cancelled || sink.seen[task].ended) {
      for (conn_t c : engine.attached) check(!engine.open.count(c));
    }
  }
  return 0;
}
