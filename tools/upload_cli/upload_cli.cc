// upload_cli: the outside program of the upload library.
//
//   upload_cli [--timeout SECONDS] HOST PORT NAME LOCAL REMOTE [NAME LOCAL REMOTE ...]
//
// Loads "Upload.dll" (libUpload.so in the program folder), takes the engine object from FtpFunc,
// sets the server and itself as the sink, then uploads each file in turn on that one object:
// LOCAL to REMOTE on the server, under NAME. Every callback is printed as one JSON line:
//   {"event":"started","name":"..."}
//   {"event":"progress","name":"...","rate":<bytes/s>,"position":<bytes>}
//   {"event":"succeeded","name":"..."}
//   {"event":"failed","name":"...","code":<n>,"text":"..."}
// A line "stop <name>" on standard input calls StopUpload and prints
//   {"event":"stop","name":"...","result":<0|1>}
// Ends with Release. Exit: 0 when every upload succeeded, else the first failure's code (the
// uploads after it are not started); 2 for a usage or load error or a refused start; 124 when an
// upload has not ended within the time-out (default 600 s).
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "platform/text.h"
#include "upload_api.h"

namespace {

std::mutex g_out;

std::string json_text(const char16_t* text) {
  const std::string utf8 = platform::utf16_to_utf8(text ? text : u"");
  std::string out = "\"";
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

void print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

class Sink : public IUploadSink {
 public:
  void OnProgress(const char16_t* name, uint32_t rate, uint32_t low, uint32_t high) override {
    print("{\"event\":\"progress\",\"name\":" + json_text(name) + ",\"rate\":" + std::to_string(rate) +
          ",\"position\":" + std::to_string((uint64_t(high) << 32) | low) + "}");
  }
  void OnSucceeded(const char16_t* name) override {
    print("{\"event\":\"succeeded\",\"name\":" + json_text(name) + "}");
    end(0);
  }
  void OnFailed(const char16_t* name, int code, const char16_t* text) override {
    print("{\"event\":\"failed\",\"name\":" + json_text(name) + ",\"code\":" + std::to_string(code) +
          ",\"text\":" + json_text(text) + "}");
    end(code == 0 ? 1 : code);
  }

  void expect_end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = false;
  }
  // The end's code (0 for success), or -1 at the time-out.
  int wait_end(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return ended_; })) return -1;
    return code_;
  }

 private:
  void end(int code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      code_ = code;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  int code_ = 0;
};

int usage() {
  fprintf(stderr, "usage: upload_cli [--timeout SECONDS] HOST PORT NAME LOCAL REMOTE [NAME LOCAL REMOTE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int timeout = 600;
  int at = 1;
  if (at + 1 < argc && strcmp(argv[at], "--timeout") == 0) {
    timeout = atoi(argv[at + 1]);
    at += 2;
  }
  if (argc - at < 5 || (argc - at - 2) % 3 != 0 || timeout <= 0) return usage();
  const std::u16string host = platform::utf8_to_utf16(argv[at]);
  const int port = atoi(argv[at + 1]);

  std::string error;
  void* library = platform::load_library("Upload.dll", &error);
  if (!library) {
    fprintf(stderr, "upload_cli: cannot load Upload.dll: %s\n", error.c_str());
    return 2;
  }
  auto ftp_func = reinterpret_cast<FtpFuncFn>(platform::get_proc(library, "FtpFunc"));
  IFtpImpl* ftp = nullptr;
  if (!ftp_func || !ftp_func(&ftp) || !ftp) {
    fprintf(stderr, "upload_cli: FtpFunc gave no object\n");
    return 2;
  }
  Sink sink;
  ftp->SetServer(host.c_str(), port);
  ftp->SetSink(&sink);

  // "stop <name>" lines, read while the uploads run.
  bool done = false;
  std::mutex done_mutex;
  std::thread commands([&] {
    std::string line;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(done_mutex);
        if (done) return;
      }
      pollfd p{0, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = read(0, &c, 1);
      if (n <= 0) return;  // end of input
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("stop ", 0) == 0) {
        const std::u16string name = platform::utf8_to_utf16(line.substr(5));
        int result = ftp->StopUpload(name.c_str());
        print("{\"event\":\"stop\",\"name\":" + json_text(name.c_str()) + ",\"result\":" +
              std::to_string(result) + "}");
      }
      line.clear();
    }
  });

  int exit_code = 0;
  for (int i = at + 2; i + 2 < argc && exit_code == 0; i += 3) {
    const std::u16string name = platform::utf8_to_utf16(argv[i]);
    const std::u16string local = platform::utf8_to_utf16(argv[i + 1]);
    const std::u16string remote = platform::utf8_to_utf16(argv[i + 2]);
    sink.expect_end();
    if (!ftp->StartUpload(name.c_str(), local.c_str(), remote.c_str(), 1)) {
      print("{\"event\":\"refused\",\"name\":" + json_text(name.c_str()) + "}");
      exit_code = 2;
      break;
    }
    print("{\"event\":\"started\",\"name\":" + json_text(name.c_str()) + "}");
    int code = sink.wait_end(timeout);
    if (code < 0) {
      print("{\"event\":\"timeout\",\"name\":" + json_text(name.c_str()) + "}");
      exit_code = 124;
    } else {
      exit_code = code;
    }
  }
  {
    std::lock_guard<std::mutex> lock(done_mutex);
    done = true;
  }
  commands.join();
  ftp->Release();
  platform::free_library(library);
  return exit_code;
}
