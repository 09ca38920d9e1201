// Runs one real download module (time-server client, NAT module, HTTP source, storage) against
// servers on loopback and records what reaches its sink: each segment fed goes to
// <out>/feed_<k>.bin and one JSON line on standard output. Ends after --feeds feeds or at the
// deadline, then prints the counters as a last JSON line.
//
//   live_module_driver --time-server ip:port --http-source ip:port --program P --stream S
//                      --out DIR [--feeds N] [--deadline MS] [--stat MS] [--linger MS]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "module/download_module.h"
#include "platform/clock.h"

namespace livepeer {
namespace {

std::string arg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

class recording_sink : public I_data_recver {
 public:
  recording_sink(std::string out, int stat) : out_(std::move(out)), stat_(stat) {}
  void on_segment(const segment_feed& s) override {
    const std::string name = out_ + "/feed_" + std::to_string(feeds) + ".bin";
    if (FILE* f = std::fopen(name.c_str(), "wb")) {
      if (s.size) std::fwrite(s.data, 1, s.size, f);
      std::fclose(f);
    }
    std::printf("{\"feed\": %d, \"size\": %u, \"ids\": \"%s/%s\", \"ms\": %u}\n", feeds, s.size,
                s.ids.program_id.c_str(), s.ids.stream_id.c_str(), platform::GetTickCount());
    std::fflush(stdout);
    ++feeds;
  }
  int stream_stat(const stream_ids&) override { return stat_; }
  void apply_config(const stream_ids&, const std::string&) override { ++configs; }
  int feeds = 0;
  int configs = 0;

 private:
  std::string out_;
  int stat_;
};

int run(int argc, char** argv) {
  create_params p;
  p.program_id = arg(argc, argv, "--program", "p");
  p.stream_id = arg(argc, argv, "--stream", "s");
  p.time_server = arg(argc, argv, "--time-server", "");
  p.http_source = arg(argc, argv, "--http-source", "");
  p.raw_http_source = arg(argc, argv, "--raw-http-source", p.http_source.c_str());
  const int feeds = std::atoi(arg(argc, argv, "--feeds", "1000000").c_str());
  const uint32_t deadline = uint32_t(std::atol(arg(argc, argv, "--deadline", "60000").c_str()));
  recording_sink sink(arg(argc, argv, "--out", "."), std::atoi(arg(argc, argv, "--stat", "0").c_str()));
  {
    C_download_module m(p);
    m.start(&sink);
    const uint32_t until = platform::GetTickCount() + deadline;
    const uint32_t linger = uint32_t(std::atol(arg(argc, argv, "--linger", "0").c_str()));
    while (sink.feeds < feeds && int32_t(until - platform::GetTickCount()) > 0) {
      if (!m.step()) platform::Sleep(1);
    }
    // A while longer, to see that nothing more arrives.
    const uint32_t stop = platform::GetTickCount() + linger;
    while (int32_t(stop - platform::GetTickCount()) > 0) {
      if (!m.step()) platform::Sleep(1);
    }
    counter_table& c = m.counters();
    std::printf("{\"http_down_files\": %" PRId64 ", \"http_down_size\": %" PRId64
                ", \"all_down_files\": %" PRId64 ", \"meta_state\": %" PRId64
                ", \"phase\": %u, \"configs\": %d}\n",
                c.get(counter_names::kHttpDownFiles), c.get(counter_names::kHttpDownSize),
                c.get(counter_names::kAllDownFiles), c.get(counter_names::kMetaState),
                m.module_phase(), sink.configs);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace livepeer

int main(int argc, char** argv) { return livepeer::run(argc, argv); }
