// Loads liblivepeer.so from the program folder and runs the service in this process.
//
//   livepeer_runner            start, print the listening ports, run until SIGINT/SIGTERM, stop
//   livepeer_runner --commands read commands from stdin, one per line, answering each:
//       start | stop | ports | fds | threads | quit
//
// The ports come from this process's own listening sockets in /proc, so the library itself
// prints nothing for them.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/log.h"

namespace {

using start_fn = void* (*)();
using stop_fn = void (*)(void*);

std::set<unsigned long> socket_inodes() {
  std::set<unsigned long> inodes;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return inodes;
  while (dirent* e = readdir(d)) {
    char link[300], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    unsigned long inode;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  closedir(d);
  return inodes;
}

// Listening TCP ports of this process, in ascending order.
std::vector<unsigned> listening_ports() {
  std::set<unsigned long> mine = socket_inodes();
  std::set<unsigned> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, tr, retr, uid, timeout;
      unsigned long inode = 0;
      f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !mine.count(inode)) continue;
      size_t colon = local.rfind(':');
      if (colon != std::string::npos) ports.insert(unsigned(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return {ports.begin(), ports.end()};
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

void print_ports() {
  for (unsigned port : listening_ports()) {
    if (port == 32768)
      printf("control port: %u\n", port);
    else
      printf("RTMP port: %u\n", port);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool commands = argc > 1 && strcmp(argv[1], "--commands") == 0;
  // The service's engines hold up to 1024 connections each; the default soft limit of 1024
  // descriptors would run out first.
  rlimit files{};
  const rlim_t wanted = 65536;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = files.rlim_max < wanted ? files.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string error;
  void* lib = platform::load_library("livepeer.dll", &error);
  if (!lib) {
    fprintf(stderr, "livepeer_runner: cannot load the service library: %s\n", error.c_str());
    return 2;
  }
  auto start = reinterpret_cast<start_fn>(platform::get_proc(lib, "service_start"));
  auto stop = reinterpret_cast<stop_fn>(platform::get_proc(lib, "service_stop"));
  if (!start || !stop) {
    fprintf(stderr, "livepeer_runner: the service library lacks service_start/service_stop\n");
    return 2;
  }

  if (!commands) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any service thread inherits the mask
    void* handle = start();
    if (!handle) {
      fprintf(stderr, "livepeer_runner: the service did not start\n");
      return 1;
    }
    print_ports();
    printf("running; Ctrl-C stops the service\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    stop(handle);
    printf("stopped\n");
    platform::free_library(lib);
    return 0;
  }

  // Keep stdout for the answers: what the service prints goes to stderr.
  platform::set_log_sink([](platform::LogChannel, std::string_view text) {
    fwrite(text.data(), 1, text.size(), stderr);
  });
  void* handle = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "start") {
      if (!handle) handle = start();
      printf("start -> %s\n", handle ? "ok" : "failed");
    } else if (line == "stop") {
      if (handle) stop(handle);
      handle = nullptr;
      printf("stop -> ok\n");
    } else if (line == "ports") {
      std::string text;
      for (unsigned p : listening_ports()) text += " " + std::to_string(p);
      printf("ports ->%s\n", text.c_str());
    } else if (line == "fds") {
      printf("fds -> %zu\n", count_entries("/proc/self/fd"));
    } else if (line == "threads") {
      printf("threads -> %zu\n", count_entries("/proc/self/task"));
    } else if (line == "quit") {
      break;
    } else if (!line.empty()) {
      printf("unknown command: %s\n", line.c_str());
    }
    fflush(stdout);
  }
  if (handle) stop(handle);
  platform::free_library(lib);
  return 0;
}
