// hostbridge_client_driver: libhostbridge_client.so as a client program uses it, driven line by
// line from standard input, so that a Python bridge fixture can test the real library (Python
// cannot load a sanitizer-built library itself).
//
//   init <port> <module id> [process id]  -> "init -> true|false <ms>"
//   va <ten values in message order>      -> "va -> true|false"
//   hint <title hex> <content hex>         -> "hint -> ..."
//   update <0|1> <version hex> <description hex> <exe hex>
//   popup <url hex>
//   close | destroy | threads              ("threads -> <count of this process's threads>")
//   close_in_callback                      (OnSessionClose then calls Close itself)
//
// Callbacks print "CALLBACK close", "CALLBACK showhide" and "CALLBACK xml <type> <path hex>".
// At end of input the object is destroyed if it still exists.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "hostbridge_client.h"
#include "platform/library.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Hex(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out.empty() ? "-" : out;
}

// "-" is the empty text.
std::string Unhex(const std::string& h) {
  std::string out;
  if (h == "-") return out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class Sink : public ORVO_CLIENT::SessionEvent {
 public:
  void OnSessionClose() override {
    Say("CALLBACK close");
    if (I_Udp_Server* s = session.load(); close_inside && s) s->Close();
  }
  void OnShowHide() override { Say("CALLBACK showhide"); }
  void OnParsedXml(const ORVO_CLIENT::ParsedXmlRecord* r) override {
    Say("CALLBACK xml " + std::to_string(r->param_type) + " " + Hex(r->file_path));
  }
  std::atomic<bool> close_inside{false};
  std::atomic<I_Udp_Server*> session{nullptr};
};

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

int main() {
  std::string error;
  void* lib = platform::load_library("hostbridge_client.dll", &error);
  if (!lib) {
    Say("cannot load: " + error);
    return 1;
  }
  auto create = reinterpret_cast<hostbridge_client_create_fn>(platform::get_proc(lib, "create"));
  auto destroy = reinterpret_cast<hostbridge_client_destroy_fn>(platform::get_proc(lib, "destroy"));
  if (!create || !destroy) {
    Say("missing export");
    return 1;
  }
  Sink sink;
  I_Udp_Server* session = nullptr;
  create(&session);
  if (!session) {
    Say("create gave nothing");
    return 1;
  }
  sink.session = session;
  std::string ip = "127.0.0.1";

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    std::string result = "done";
    if (cmd == "init") {
      unsigned port = 0;
      unsigned long long id = 0;
      int pid = 0;
      in >> port >> id >> pid;
      SessionInitRecord r{};
      r.event_sink = &sink;
      r.service_ip = ip.c_str();
      r.service_port = uint16_t(port);
      r.module_id = id;
      r.process_id = pid;
      auto t0 = std::chrono::steady_clock::now();
      bool ok = session && session->Init(&r);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
      result = std::string(Bool(ok)) + " " + std::to_string(ms.count());
    } else if (cmd == "va") {
      // Read into locals: the packed record's 64-bit fields are not 8-byte aligned.
      float f[3] = {};
      uint32_t n[4] = {};
      uint64_t t[3] = {};
      in >> f[0] >> n[0] >> f[1] >> f[2] >> n[1] >> n[2] >> n[3] >> t[0] >> t[1] >> t[2];
      VaStatusRecord r{};
      r.http_download_speed = f[0];
      r.http_accelerator_count = n[0];
      r.p2p_download_speed = f[1];
      r.p2p_upload_speed = f[2];
      r.p2p_download_count = n[1];
      r.p2p_upload_count = n[2];
      r.p2p_backup_count = n[3];
      r.total_filelength = t[0];
      r.total_downloaded = t[1];
      r.total_not_download_filelength = t[2];
      result = Bool(session && session->SendVaStatus(&r));
    } else if (cmd == "hint") {
      std::string t, c;
      in >> t >> c;
      BalloonHintRecord r{Unhex(t), Unhex(c)};
      result = Bool(session && session->SendBalloonHint(&r));
    } else if (cmd == "update") {
      int mandatory = 0;
      std::string v, d, e;
      in >> mandatory >> v >> d >> e;
      AutoUpdateStatusRecord r{mandatory != 0, Unhex(v), Unhex(d), Unhex(e)};
      result = Bool(session && session->SendAutoUpdateStatus(&r));
    } else if (cmd == "popup") {
      std::string u;
      in >> u;
      result = Bool(session && session->SendPopupWindow(Unhex(u).c_str()));
    } else if (cmd == "close") {
      if (session) session->Close();
    } else if (cmd == "close_in_callback") {
      sink.close_inside = true;
    } else if (cmd == "destroy") {
      sink.session = nullptr;
      destroy(session);
      session = nullptr;
    } else if (cmd == "threads") {
      result = std::to_string(ThreadCount());
    } else {
      result = "unknown command";
    }
    Say(cmd + " -> " + result);
  }
  if (session) destroy(session);
  return 0;
}
