// A test host for the local RTMP service: it starts the service on a loopback port, cuts an FLV
// file into segment files the way the HTTP source servers would, and feeds them to the service
// as a download module would, keeping about one segment waiting. Players can then play the
// streams with real tools.
//
//   rtmp_playout_host --port N --flv FILE --stream prog/id [--stream ...] [--interval S]
//                     [--seconds S]
//
// Prints "port <n>" once it listens. Reads commands on standard input, one a line, each answered
// with one line: "idle prog/id", "stat prog/id", "remove prog/id", "add prog/id", "quit".
// Ends on "quit", at the end of standard input, on SIGTERM/SIGINT, or after --seconds.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/amf_local_service.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "segment_maker.h"
#include "shared/coding.h"

using namespace livepeer;
using livepeer::testing::block;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct flv_tag {
  uint8_t type;
  uint32_t timestamp;
  std::string data;
};

bool read_flv(const std::string& path, std::vector<flv_tag>* tags) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const uint8_t*>(file.data());
  if (file.size() < 13 || file.compare(0, 3, "FLV") != 0) return false;
  size_t at = orvo::DecodeFixed32BE(p + 5) + 4;
  while (at + 11 <= file.size()) {
    const uint32_t size = orvo::DecodeFixed24BE(p + at + 1);
    const uint32_t ts = orvo::DecodeFixed24BE(p + at + 4) | (uint32_t(p[at + 7]) << 24);
    if (at + 11 + size > file.size()) break;
    tags->push_back({p[at], ts, file.substr(at + 11, size)});
    at += 11 + size + 4;
  }
  return !tags->empty();
}

// The stream as an endless run of segments of `interval_ms` of media: the file's media tags over
// and over, with deltas that keep rising across the loop.
class packager {
 public:
  packager(const std::vector<flv_tag>& tags, uint32_t interval_ms) : interval_(interval_ms) {
    for (const flv_tag& t : tags) {
      if (t.type == 8 || t.type == 9) media_.push_back(t);
      else if (t.type == 18 && metadata_.empty()) metadata_ = t.data;
    }
  }
  std::vector<uint8_t> meta() const { return livepeer::testing::segment_of({{18, 0, metadata_}}); }
  bool has_media() const { return !media_.empty(); }

  std::vector<uint8_t> next_segment() {
    std::vector<block> blocks;
    const uint64_t end = uint64_t(segment_index_ + 1) * interval_;
    while (clock_ < end || blocks.empty()) {
      const flv_tag& t = media_[pos_];
      const uint64_t when = loop_base_ + t.timestamp;
      const uint32_t delta = when > clock_ ? uint32_t(when - clock_) : 0;
      if (clock_ + delta >= end && !blocks.empty()) break;
      blocks.push_back({t.type, delta, t.data});
      clock_ += delta;
      if (++pos_ == media_.size()) {
        pos_ = 0;
        loop_base_ = clock_ + 40;  // one frame's pause at the seam
      }
    }
    ++segment_index_;
    return livepeer::testing::segment_of(blocks, segment_index_);
  }

 private:
  uint32_t interval_;
  std::vector<flv_tag> media_;
  std::string metadata_;
  size_t pos_ = 0;
  uint64_t loop_base_ = 0, clock_ = 0;
  uint32_t segment_index_ = 0;
};

stream_ids parse_ids(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::string flv;
  std::vector<stream_ids> streams;
  uint32_t interval = 4;
  uint32_t seconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--port") port = uint16_t(std::atoi(value.c_str()));
    else if (key == "--flv") flv = value;
    else if (key == "--stream") streams.push_back(parse_ids(value));
    else if (key == "--interval") interval = uint32_t(std::atoi(value.c_str()));
    else if (key == "--seconds") seconds = uint32_t(std::atoi(value.c_str()));
  }
  std::vector<flv_tag> tags;
  if (!port || streams.empty() || !read_flv(flv, &tags)) {
    std::fprintf(stderr, "usage: %s --port N --flv FILE --stream prog/id [--interval S]\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  // The service's own diagnostics go to standard error; standard output carries the answers.
  platform::set_log_sink([](platform::LogChannel, std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), stderr);
  });

  std::unique_ptr<I_amf_service> service(create_amf_service());
  const uint16_t listening = service ? service->listen_from(port) : 0;
  if (!listening) {
    std::fprintf(stderr, "no port\n");
    return 1;
  }
  const std::string config = "[global_config]\ncache_interval=" + std::to_string(interval) + "\n";
  std::map<stream_ids, std::unique_ptr<packager>> sources;
  auto add = [&](const stream_ids& ids) {
    service->add_stream(ids);
    service->apply_config(ids, config);
    auto p = std::make_unique<packager>(tags, interval * 1000);
    const std::vector<uint8_t> meta = p->meta();
    service->on_segment({meta.data(), uint32_t(meta.size()), ids});
    sources[ids] = std::move(p);
  };
  for (const stream_ids& ids : streams) add(ids);
  std::printf("port %u\n", unsigned(listening));
  std::fflush(stdout);

  const uint32_t start = platform::GetTickCount();
  std::string line;
  while (!g_stop && platform::GetTickCount() - start < seconds * 1000u) {
    for (auto& [ids, source] : sources) {
      // Keep about one segment waiting, as a module that stays ahead of the play-out would.
      if (source->has_media() && service->stream_stat(ids) < int(interval * 1000)) {
        const std::vector<uint8_t> seg = source->next_segment();
        service->on_segment({seg.data(), uint32_t(seg.size()), ids});
      }
    }
    if (!service->step()) platform::Sleep(1);

    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
    for (size_t eol; (eol = line.find('\n')) != std::string::npos; line.erase(0, eol + 1)) {
      const std::string cmd = line.substr(0, eol);
      const size_t sp = cmd.find(' ');
      const std::string verb = cmd.substr(0, sp);
      const stream_ids ids = parse_ids(sp == std::string::npos ? "" : cmd.substr(sp + 1));
      if (verb == "quit") {
        g_stop = 1;
        std::printf("quit -> ok\n");
      } else if (verb == "idle") {
        std::printf("idle -> %d\n", service->idle_ms(ids));
      } else if (verb == "stat") {
        std::printf("stat -> %d\n", service->stream_stat(ids));
      } else if (verb == "remove") {
        service->remove_stream(ids);
        sources.erase(ids);
        std::printf("remove -> ok\n");
      } else if (verb == "add") {
        add(ids);
        std::printf("add -> ok\n");
      } else {
        std::printf("%s -> unknown\n", verb.c_str());
      }
      std::fflush(stdout);
    }
  }
  service.reset();
  return 0;
}
