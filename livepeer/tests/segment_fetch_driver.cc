// Fetches segment files with the real HTTP source over the real TCP engine, the way a download
// module does: one task at a time, a failed task retried after a pause, every segment put
// through the whole-segment check and stored block by block. The integration tests run it
// against nginx and read what it prints.
//
//   segment_fetch_driver --raw HOST:PORT[/PATH] --port PORT --path STREAM_PATH --out DIR
//                        --ids -1,1000,... [--task-timeout MS] [--file-deadline MS]
//                        [--retry-pause MS] [--params TEXT]
//
// One JSON line per id: {"id", "name", "result" ("ok" or "failed"), "attempts", "size",
// "whole_check", "stored", "max_open"}; a fetched file is written to DIR/<name>.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/conn_ctx.h"
#include "module/down_file_parser.h"
#include "module/download_source.h"
#include "net/net_helpers.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "module/segment_format.h"
#include "module/storage.h"
#include "net/tcp_module.h"

namespace livepeer {
namespace {

// The engine as the source sees it, counting the connections open at once.
class counting_engine : public I_tcpModule {
 public:
  explicit counting_engine(I_tcpModule* inner) : inner_(inner) {}
  conn_t listen(uint16_t port, uint32_t ip) override { return inner_->listen(port, ip); }
  conn_t attach_socket(socket_t s, void* ctx, int nagle) override {
    const conn_t c = inner_->attach_socket(s, ctx, nagle);
    if (c) {
      open_.insert(c);
      if (open_.size() > max_open) max_open = open_.size();
    }
    return c;
  }
  conn_t connect_to(uint32_t ip, uint16_t port, uint32_t bip, uint16_t bport, void* ctx,
                    uint32_t timeout) override {
    return inner_->connect_to(ip, port, bip, bport, ctx, timeout);
  }
  void close(conn_t c) override {
    open_.erase(c);
    inner_->close(c);
  }
  bool send(conn_t c, const void* d, uint32_t len) override { return inner_->send(c, d, len); }
  bool start_engine(bool no_thread) override { return inner_->start_engine(no_thread); }
  bool poll() override { return inner_->poll(); }

  size_t max_open = 0;

 private:
  I_tcpModule* inner_;
  std::set<conn_t> open_;
};

// The download module's part: routes the engine's events, takes the file, makes parsers.
class fetch_owner : public I_dataHandler, public I_source_data_handler, public I_file_format_parser {
 public:
  C_download_source* source = nullptr;
  source_task* task = nullptr;
  std::string data;
  int64_t expected = -1;
  bool pieces = false;
  int outcome = 0;  // 0 running, 1 done, -1 failed

  void i_onAccept(conn_t, socket_t s, uint32_t, uint16_t, uint32_t, uint16_t) override {
    ::close(s);
  }
  void i_onConnect(socket_t s, conn_t pending, void* ctx) override {
    if (as_ctx(ctx)->conn_type == kConnHttpSource) source->i_onConnect(s, pending, ctx);
  }
  bool i_onData(conn_t c, const uint8_t* d, uint32_t len, void* ctx) override {
    return as_ctx(ctx)->conn_type == kConnHttpSource && source->i_onData(c, d, len, ctx);
  }
  void i_onBreak(conn_t c, void* ctx) override {
    if (as_ctx(ctx)->conn_type == kConnHttpSource) source->i_onBreak(c, ctx);
  }
  void i_onSent(conn_t c, void* ctx) override {
    if (as_ctx(ctx)->conn_type == kConnHttpSource) source->i_onSent(c, ctx);
  }
  void i_onLoop() override {}

  void on_source_data(source_task* t, const uint8_t* d, uint32_t len) override {
    if (t != task) return;
    if (d) {
      data.append(reinterpret_cast<const char*>(d), len);
      pieces = true;
      if (expected <= 0 || int64_t(data.size()) < expected) return;
    }
    // Done, or failed: either way the task ends here, from inside the call.
    outcome = d || (pieces && int64_t(data.size()) == expected) ? 1 : -1;
    source->cancel_task(t);
    task = nullptr;
  }
  void on_source_size(source_task* t, int64_t size) override {
    if (t == task && expected <= 0) expected = size;
  }
  I_download_file_parser* create_parser() override { return new C_down_file_parser(""); }
  void release_parser(I_download_file_parser* p) override { delete p; }
};

// Stores a checked segment the way the module does: sized, described, then block by block.
bool store(const std::string& file, int64_t start) {
  std::unique_ptr<I_storage> st(create_storage());
  st->add(start, 0);
  I_file* f = st->get(start);
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  segment_table t;
  if (read_segment_table(p, file.size(), &t) != table_status::ok) return false;
  if (!f->alloc(int32_t(file.size())) || !f->set_header(p, t.header_length, peer_id{})) return false;
  for (int32_t i = 0; i < t.n; ++i)
    f->put_block(t.frame(i), p + t.block_start(i), t.block_size(i), peer_id{});
  return is_complete(f) && std::memcmp(f->buffer(), p, file.size()) == 0;
}

std::string arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

void run_for(counting_engine& engine, C_download_source& source, uint32_t ms) {
  const uint32_t until = platform::GetTickCount() + ms;
  while (int32_t(until - platform::GetTickCount()) > 0) {
    engine.poll();
    source.step();
  }
}

int run(int argc, char** argv) {
  // Standard output carries only the JSON lines the tests read: what the service prints goes to
  // standard error.
  platform::set_log_sink([](platform::LogChannel, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stderr);
  });
  const std::string out_dir = arg(argc, argv, "--out", ".");
  const int32_t task_timeout = std::atoi(arg(argc, argv, "--task-timeout", "40000").c_str());
  const uint32_t deadline_ms = uint32_t(std::atol(arg(argc, argv, "--file-deadline", "60000").c_str()));
  const uint32_t pause_ms = uint32_t(std::atol(arg(argc, argv, "--retry-pause", "1000").c_str()));

  fetch_owner owner;
  std::unique_ptr<C_TcpModule> tcp(create_tcp_module(&owner));
  if (!tcp || !tcp->start_engine(true)) return 2;
  counting_engine engine(tcp.get());
  source_params p;
  p.raw_http_source = arg(argc, argv, "--raw", "");
  p.port = uint16_t(std::atoi(arg(argc, argv, "--port", "80").c_str()));
  p.path = arg(argc, argv, "--path", "");
  p.tcp = &engine;
  p.handler = &owner;
  p.parsers = &owner;
  p.parameter_text = arg(argc, argv, "--params", "");
  C_download_source source(p);
  owner.source = &source;

  std::stringstream ids(arg(argc, argv, "--ids", "-1"));
  for (std::string item; std::getline(ids, item, ',');) {
    const int64_t id = std::strtoll(item.c_str(), nullptr, 10);
    const uint32_t start = platform::GetTickCount();
    int attempts = 0;
    engine.max_open = 0;
    while (platform::GetTickCount() - start < deadline_ms) {
      owner.data.clear();
      owner.expected = -1;
      owner.pieces = false;
      owner.outcome = 0;
      owner.task = source.create_task(id, task_timeout);
      if (!owner.task) return 2;
      ++attempts;
      while (owner.outcome == 0 && platform::GetTickCount() - start < deadline_ms) {
        engine.poll();
        source.step();
      }
      if (owner.outcome == 1) break;
      if (owner.task) {
        source.cancel_task(owner.task);
        owner.task = nullptr;
      }
      run_for(engine, source, pause_ms);  // a failed file is asked for again after a pause
    }
    const std::string url = source.url_of(id);
    const std::string name = url.substr(url.rfind('/') + 1);
    const bool ok = owner.outcome == 1;
    bool whole = false, stored = false;
    if (ok) {
      if (FILE* f = std::fopen((out_dir + "/" + name).c_str(), "wb")) {
        std::fwrite(owner.data.data(), 1, owner.data.size(), f);
        std::fclose(f);
      }
      whole = check_segment(reinterpret_cast<const uint8_t*>(owner.data.data()), owner.data.size());
      stored = whole && id != -1 && store(owner.data, id);
    }
    std::printf("{\"id\": %" PRId64 ", \"name\": \"%s\", \"result\": \"%s\", \"attempts\": %d, "
                "\"size\": %zu, \"whole_check\": %s, \"stored\": %s, \"max_open\": %zu}\n",
                id, name.c_str(), ok ? "ok" : "failed", attempts, owner.data.size(),
                whole ? "true" : "false", stored ? "true" : "false", engine.max_open);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace livepeer

int main(int argc, char** argv) { return livepeer::run(argc, argv); }
