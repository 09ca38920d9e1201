// The engine playing videos as the stream server plays them: libcore.so from the program folder
// with the records singleton, started on a cache folder; each address is added under its cache
// file name and read from 0 to the end through `read` in 32768-byte steps (a 5 ms pause after a
// read that gave nothing), each on a thread of its own. The bytes read go to a file; the program
// ends once every finished cache file is in place.
//
//   engine_play [--folder DIR] [--out PREFIX] [--add-after-scan] [--timeout S] [--source FILE]
//               [--status] [--rate BYTES_PER_S] [--plays N] [--stagger MS] [--seek OFFSET]
//               [--one-by-one] ADDRESS...
//   engine_play --seed --folder DIR
//
// Without --folder a fresh temporary folder is used and removed at the end. --out writes the bytes
// of address i to PREFIX<i>. --add-after-scan adds only once the engine has logged the end of its
// folder scan (within the timeout), so that what the folder holds is known before the first add.
// --source (one address) compares the finished cache file with FILE and prints "first_ms <n>"
// (from the add to the first byte read), "ms <n>" (from the add to the last byte), "cpu_ms <n>"
// (the process's CPU time up to the last byte, start-up included), "bytes <n>" and "cmp same" or
// "cmp differs". The index server comes from
// ORVO_CORE_INDEX_SERVER. Exit status 0 when everything was read and finished within the timeout.
// --rate paces the first play of each address to at most that many bytes a second, as a player
// that shows the video as it comes. --plays plays each address N times in turn: once a play has
// read to the end (or the timeout passed), the address is removed and added anew, as the stream
// server does when the last player leaves and a new one comes, and read again from 0 at full
// speed; play p > 1 writes PREFIX<i>.<p>. Every play prints "play <i> <p> bytes <n>". The finished
// cache file is awaited after the last play only: an earlier play may leave it to a later one.
// --stagger adds address i only i * MS ms after the first. --one-by-one adds address i only once
// every play of address i - 1 has ended.
// --seek starts the first play of each address at OFFSET, as the stream server plays a player that
// asks from there: its first read carries the seek flag, and what it reads (from OFFSET on) goes to
// PREFIX<i>; "bytes" then counts from OFFSET.
// Once started it prints "port <n>", the engine's UDP port. --status prints get_status's ten
// fields as one JSON line each second while the engine runs, and a last line once everything was
// read and the records have caught up with it (their once-a-second refresh shows the whole length;
// at most 10 s), so that a transfer shorter than a refresh still shows in them.
// --seed starts the engine on the folder and adds nothing: it prints "port <n>" and "address
// <dotted>" (the engine's first own address, 0.0.0.0 without one) and serves other engines until
// SIGTERM or SIGINT, then exits 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_base.h"
#include "datavault/data_vault.h"
#include "platform/library.h"
#include "platform/log.h"
#include "shared/cache_name.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool same_file(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
    if (x.gcount() == 0) return true;
  }
}

std::atomic<bool> g_scan_ended{false};

// The default sink's output, and a note of the scan's end line.
void watch_for_scan_end(platform::LogChannel channel, std::string_view text) {
  if (text.find("the cache scan of ") != std::string_view::npos &&
      text.find(" ended after ") != std::string_view::npos)
    g_scan_ended.store(true);
  FILE* f = channel == platform::LogChannel::Stdout ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  if (channel == platform::LogChannel::Debug && (text.empty() || text.back() != '\n')) std::fputc('\n', f);
  std::fflush(f);
}

int usage() {
  std::fprintf(stderr,
               "usage: engine_play [--folder DIR] [--out PREFIX] [--add-after-scan] [--timeout S] "
               "[--source FILE] [--status] [--rate BYTES_PER_S] [--plays N] [--stagger MS] "
               "[--seek OFFSET] [--one-by-one] ADDRESS...\n"
               "       engine_play --seed --folder DIR\n");
  return 2;
}

void print_status(core_base* engine) {
  status s{};
  engine->get_status(&s);
  std::printf("{\"http_download_speed\":%.3f,\"http_accelerator_count\":%u,"
              "\"p2p_download_speed\":%.3f,\"p2p_upload_speed\":%.3f,"
              "\"p2p_download_count\":%u,\"p2p_upload_count\":%u,\"p2p_backup_count\":%u,"
              "\"total_filelength\":%llu,\"total_downloaded\":%llu,"
              "\"total_not_download_filelength\":%llu}\n",
              double(s.http_download_speed), s.http_accelerator_count,
              double(s.p2p_download_speed), double(s.p2p_upload_speed), s.p2p_download_count,
              s.p2p_upload_count, s.p2p_backup_count,
              static_cast<unsigned long long>(s.total_filelength),
              static_cast<unsigned long long>(s.total_downloaded),
              static_cast<unsigned long long>(s.total_not_download_filelength));
  std::fflush(stdout);
}

// The records are refreshed once a second of engine ticks, which lag the clock under load.
void print_caught_up_status(core_base* engine) {
  const auto deadline = clock_type::now() + std::chrono::seconds(10);
  for (;;) {
    status s{};
    engine->get_status(&s);
    if ((s.total_filelength > 0 && s.total_downloaded >= s.total_filelength) ||
        clock_type::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  print_status(engine);
}

// Until SIGTERM or SIGINT: the signals are taken by sigwait on the main thread.
int serve_until_signalled(core_base* engine) {
  int ip = 0;
  short port = 0;
  engine->get_address(&ip, &port);
  in_addr address{};
  address.s_addr = uint32_t(ip);
  std::printf("port %u\naddress %s\n", unsigned(uint16_t(port)), inet_ntoa(address));
  std::fflush(stdout);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder, out_prefix, source;
  int timeout_s = 600;
  long long rate = 0, stagger_ms = 0, seek_to = 0;
  bool one_by_one = false;
  int plays = 1;
  bool add_after_scan = false, seed = false, show_status = false;
  std::vector<std::string> addresses;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--folder" && (v = value())) folder = v;
    else if (arg == "--out" && (v = value())) out_prefix = v;
    else if (arg == "--add-after-scan") add_after_scan = true;
    else if (arg == "--timeout" && (v = value())) timeout_s = std::atoi(v);
    else if (arg == "--source" && (v = value())) source = v;
    else if (arg == "--seed") seed = true;
    else if (arg == "--status") show_status = true;
    else if (arg == "--rate" && (v = value())) rate = std::atoll(v);
    else if (arg == "--plays" && (v = value())) plays = std::atoi(v);
    else if (arg == "--stagger" && (v = value())) stagger_ms = std::atoll(v);
    else if (arg == "--seek" && (v = value())) seek_to = std::atoll(v);
    else if (arg == "--one-by-one") one_by_one = true;
    else if (arg.rfind("--", 0) == 0) return usage();
    else addresses.push_back(arg);
  }
  if (seed ? (!addresses.empty() || folder.empty())
           : (addresses.empty() || (!source.empty() && addresses.size() != 1) || plays < 1 ||
              rate < 0 || stagger_ms < 0 || seek_to < 0))
    return usage();
  if (seed) {
    // Blocked before any thread starts, so that every thread leaves them to sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }
  bool own_folder = folder.empty();
  if (own_folder) {
    folder = (std::filesystem::temp_directory_path() / "orvo-play-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
  }

  const auto deadline = clock_type::now() + std::chrono::seconds(timeout_s);
  if (add_after_scan) platform::set_log_sink(watch_for_scan_end);
  std::string error;
  void* library = platform::load_library("core.dll", &error);
  if (!library) {
    std::fprintf(stderr, "engine_play: %s\n", error.c_str());
    return 1;
  }
  auto create = reinterpret_cast<core_create_fn>(platform::get_proc(library, "create"));
  auto destory = reinterpret_cast<core_destory_fn>(platform::get_proc(library, "destory"));
  core_base* engine = nullptr;
  create(&engine, &DataVault::Instance(), nullptr);
  if (!engine || !engine->start((folder + "/").c_str())) return 1;
  std::printf("started\n");
  std::fflush(stdout);
  if (seed) {
    int code = serve_until_signalled(engine);
    destory(&engine);
    platform::free_library(library);
    return code;
  }
  int own_ip = 0;
  short own_port = 0;
  engine->get_address(&own_ip, &own_port);
  std::printf("port %u\n", unsigned(uint16_t(own_port)));
  std::fflush(stdout);
  std::atomic<bool> playing{true};
  std::thread reporter;
  if (show_status)
    reporter = std::thread([&] {
      while (playing.load()) {
        for (int i = 0; i < 100 && playing.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (playing.load()) print_status(engine);
      }
    });
  while (add_after_scan && !g_scan_ended.load() && clock_type::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::atomic<bool> all_ok{true};
  std::vector<uint64_t> read_bytes(addresses.size(), 0);
  std::vector<long long> took_ms(addresses.size(), 0);
  std::vector<long long> first_ms(addresses.size(), -1);
  std::vector<long long> cpu_ms(addresses.size(), 0);
  std::vector<std::thread> players;
  std::atomic<size_t> plays_ended{0};  // addresses whose every play has ended
  for (size_t k = 0; k < addresses.size(); ++k) {
    players.emplace_back([&, k] {
      const std::string& url = addresses[k];
      const std::string name = orvo::cache_file_name(url);
      const auto added_at = clock_type::now() + std::chrono::milliseconds(stagger_ms * long(k));
      while (clock_type::now() < std::min(added_at, deadline) ||
             (one_by_one && plays_ended.load() < k && clock_type::now() < deadline))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::vector<char> buffer(32768);
      for (int play = 1; play <= plays; ++play) {
        if (play > 1) engine->remove_download(url.c_str());
        const auto start = clock_type::now();
        engine->add_download(url.c_str(), name.c_str());
        // As the stream server does: a download that is still telling its cached file apart
        // answers its length once it has started.
        uint64_t length = 0;
        while ((length = uint64_t(engine->get_length(url.c_str()))) == 0 &&
               clock_type::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int out = -1;
        if (!out_prefix.empty()) {
          std::string path = out_prefix + std::to_string(k);
          if (play > 1) path += "." + std::to_string(play);
          out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        }
        const long long paced = play == 1 ? rate : 0;
        const uint64_t from = play == 1 ? uint64_t(seek_to) : 0;
        uint64_t at = from;
        // The stream server sets the flag on a seeking player's first read only.
        int seek = from > 0 ? 1 : 0;
        while (at < length && clock_type::now() < deadline) {
          int n = engine->read(url.c_str(), uint32_t(at), uint32_t(at >> 32), buffer.data(),
                               int(buffer.size()), seek);
          seek = 0;
          if (n > 0) {
            if (at == from && play == 1)
              first_ms[k] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                clock_type::now() - start)
                                .count();
            if (out >= 0 && ::write(out, buffer.data(), size_t(n)) != n) all_ok = false;
            at += uint64_t(n);
            if (paced > 0) {
              const auto due =
                  start + std::chrono::milliseconds((at - from) * 1000 / uint64_t(paced));
              while (clock_type::now() < std::min(due, deadline))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
        if (play == 1) {
          took_ms[k] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() -
                                                                             start)
                           .count();
          rusage usage{};
          if (::getrusage(RUSAGE_SELF, &usage) == 0)
            cpu_ms[k] = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000LL +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
          read_bytes[k] = at - from;
        }
        if (out >= 0) ::close(out);
        std::printf("play %zu %d bytes %llu\n", k, play,
                    static_cast<unsigned long long>(at - from));
        std::fflush(stdout);
        if (length == 0 || at != length) all_ok = false;
      }
      plays_ended.fetch_add(1);
      const std::string cached = folder + "/" + name;
      while (!std::filesystem::exists(cached) && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!std::filesystem::exists(cached)) all_ok = false;
    });
  }
  for (auto& p : players) p.join();
  playing.store(false);
  if (reporter.joinable()) reporter.join();
  if (show_status) print_caught_up_status(engine);

  bool same = true;
  if (!source.empty()) {
    same = same_file(folder + "/" + orvo::cache_file_name(addresses[0]), source);
    std::printf("first_ms %lld\n", first_ms[0]);
    std::printf("ms %lld\n", took_ms[0]);
    std::printf("cpu_ms %lld\n", cpu_ms[0]);
    std::printf("bytes %llu\n", static_cast<unsigned long long>(read_bytes[0]));
    std::printf("cmp %s\n", same ? "same" : "differs");
  }
  for (size_t k = 0; k < addresses.size(); ++k)
    std::printf("done %zu bytes %llu\n", k, static_cast<unsigned long long>(read_bytes[k]));
  std::fflush(stdout);
  destory(&engine);
  platform::free_library(library);
  if (own_folder) std::filesystem::remove_all(folder);
  return all_ok.load() && same ? 0 : 1;
}
