// OrvoLoader: the player shell, as far as the shell bridge can see it.
//
//   OrvoLoader [--no-callbacks] [--quiet]
//
// Loads libhostbridge.so from the program's own folder, resolves all 28 exports (a missing one:
// its name and exit 2), sets the four callbacks (unless --no-callbacks), calls Init and prints
// "Init -> done". Then each line of standard input names one export and its arguments, e.g.
//   setFollowVA true
//   setVAFilePath /some/folder with spaces
//   checkFlashActivexVersion
//   sleep 500
// and is answered with "<name> -> <result>". The setter commands install a second set of
// printers whose lines start with "ALT ". At end of input Fini runs (unless a Fini command
// already did), the library is closed and the program exits 0.
//
// Every callback prints one flushed line before it returns:
//   POPUP url=<text> raw=<hex>
//   VA_STATUS http_download_speed=<f> ... raw=<hex>
//   BALLOONHINT title=<text> content=<text> raw=<hex>
//   AUTOUPDATE mandatory=<0|1> version=<text> description=<text> exe=<text> raw=<hex>
// Texts are UTF-8 with \n, \r and \\ escaped; raw is the whole record. With --quiet the records
// are only counted, and the counts are printed at the end. The bridge's debug output goes to
// standard error, one message per line.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "hostbridge_exports.h"
#include "platform/log.h"
#include "platform/text.h"
#include "shared/coding.h"

namespace {

// Serializes result lines, callback lines and non-debug log text on stdout, so output from the
// library's threads and from the command loop never interleaves within a line.
std::mutex g_out_mutex;
// Guards only debug output on stderr, so debug messages do not wait for stdout writers.
std::mutex g_err_mutex;
// Set from the command line before the library is loaded; after that the callbacks only read it.
bool g_quiet = false;
// Atomic so that callbacks arriving on other threads can count without a lock; they are read once,
// for the COUNT line at exit.
std::atomic<uint64_t> g_count_popup{0}, g_count_va{0}, g_count_balloon{0}, g_count_update{0};

// The write, the newline and the flush happen under one lock, so every line appears whole and at
// once.
void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Two lowercase digits per byte, high nibble first: the byte 0x3A gives "3a".
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Only newline, carriage return and backslash are escaped, which keeps each record on one line. A
// real newline becomes the two characters \n, and a backslash becomes \\, so the two cannot be
// confused.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// A zero-terminated UTF-16LE text of at most `units` units at `p`.
std::string WideField(const unsigned char* p, size_t units) {
  // Units are decoded as little-endian from bytes, so the field need not be aligned for char16_t.
  // The first zero unit ends the text; with no zero, all units are taken.
  std::u16string s;
  for (size_t i = 0; i < units; ++i) {
    char16_t u = char16_t(orvo::DecodeFixed16LE(p + 2 * i));
    if (u == 0) break;
    s.push_back(u);
  }
  return Escape(platform::utf16_to_utf8(s));
}

// fmt receives a double. With %.9g any two distinct floats print differently: 0.1f shows as
// 0.100000001.
std::string Num(const char* fmt, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Exactly kRecordTextUnits units are copied from url, so the callback's buffer must have that many
// readable units. The raw hex shows all of them, including whatever follows the terminator.
std::string PopupLine(const char16_t* url) {
  unsigned char raw[kRecordTextUnits * 2];
  std::memcpy(raw, url, sizeof raw);
  return "POPUP url=" + WideField(raw, kRecordTextUnits) + " raw=" + Hex(raw, sizeof raw);
}

// Fields are decoded at the kVa byte offsets rather than through a struct, so the line shows the
// record's layout exactly as the library wrote it.
std::string VaLine(const VaStatusInfo* info) {
  const unsigned char* p = info->bytes;
  auto u32 = [&](size_t off) { return std::to_string(orvo::DecodeFixed32LE(p + off)); };
  auto u64 = [&](size_t off) { return std::to_string(orvo::DecodeFixed64LE(p + off)); };
  // Floats are widened to double only so that Num can print them.
  auto f32 = [&](size_t off) { return Num("%.9g", double(orvo::DecodeFloatLE(p + off))); };
  return "VA_STATUS http_download_speed=" + f32(kVaHttpDownloadSpeed) +
         " http_accelerator_count=" + u32(kVaHttpAcceleratorCount) +
         " p2p_download_speed=" + f32(kVaP2pDownloadSpeed) +
         " p2p_upload_speed=" + f32(kVaP2pUploadSpeed) +
         " p2p_download_count=" + u32(kVaP2pDownloadCount) +
         " p2p_upload_count=" + u32(kVaP2pUploadCount) +
         " p2p_backup_count=" + u32(kVaP2pBackupCount) +
         " total_filelength=" + u64(kVaTotalFilelength) +
         " total_downloaded=" + u64(kVaTotalDownloaded) +
         " total_not_download_filelength=" + u64(kVaTotalNotDownloaded) +
         " raw=" + Hex(p, kVaStatusInfoSize);
}

std::string BalloonLine(const BalloonHintInfo* info) {
  const unsigned char* p = info->bytes;
  return "BALLOONHINT title=" + WideField(p + kBalloonTitle, kRecordTextUnits) +
         " content=" + WideField(p + kBalloonContent, kRecordTextUnits) +
         " raw=" + Hex(p, kBalloonHintInfoSize);
}

std::string UpdateLine(const AutoUpdateInfo* info) {
  const unsigned char* p = info->bytes;
  // mandatory prints the raw byte value, so a byte such as 2 shows as 2 rather than being folded
  // to 1.
  return "AUTOUPDATE mandatory=" + std::to_string(int(p[kAutoUpdateMandatory])) +
         " version=" + WideField(p + kAutoUpdateVersion, kRecordTextUnits) +
         " description=" + WideField(p + kAutoUpdateDescription, kRecordTextUnits) +
         " exe=" + WideField(p + kAutoUpdateExe, kRecordTextUnits) +
         " raw=" + Hex(p, kAutoUpdateInfoSize);
}

// Each of these callbacks either counts or prints, never both, depending on --quiet.
void OnPopup(const char16_t* url) {
  if (g_quiet) {
    ++g_count_popup;
    return;
  }
  PrintLine(PopupLine(url));
}
void OnVaStatus(const VaStatusInfo* info) {
  if (g_quiet) {
    ++g_count_va;
    return;
  }
  PrintLine(VaLine(info));
}
void OnBalloon(const BalloonHintInfo* info) {
  if (g_quiet) {
    ++g_count_balloon;
    return;
  }
  PrintLine(BalloonLine(info));
}
void OnUpdate(const AutoUpdateInfo* info) {
  if (g_quiet) {
    ++g_count_update;
    return;
  }
  PrintLine(UpdateLine(info));
}

// The second set, installed by the setter commands.
void AltPopup(const char16_t* url) { PrintLine("ALT " + PopupLine(url)); }
// Unlike the first set, these print even under --quiet and are never counted.
void AltVaStatus(const VaStatusInfo* info) { PrintLine("ALT " + VaLine(info)); }
void AltBalloon(const BalloonHintInfo* info) { PrintLine("ALT " + BalloonLine(info)); }
void AltUpdate(const AutoUpdateInfo* info) { PrintLine("ALT " + UpdateLine(info)); }

// Each debug message on a line of its own, as a debugger shows them.
void LogSink(platform::LogChannel channel, std::string_view text) {
  bool debug = channel == platform::LogChannel::Debug;
  // Non-debug text shares the stdout lock with PrintLine, so it cannot split a result line.
  std::lock_guard<std::mutex> lock(debug ? g_err_mutex : g_out_mutex);
  FILE* f = debug ? stderr : stdout;
  fwrite(text.data(), 1, text.size(), f);
  // A newline is added only to debug messages that lack one; an empty message still gives an empty
  // line.
  if (debug && (text.empty() || text.back() != '\n')) fputc('\n', f);
  fflush(f);
}

// One typed pointer per export, expanded from exports_list.inc, so each member's type follows that
// export's own declaration.
struct Exports {
#define HB_EXPORT(name) decltype(&::name) name = nullptr;
#include "exports_list.inc"
#undef HB_EXPORT
};

// Resolves the exports in list order and stops at the first missing one, after printing its name;
// the members before it are then set and those after it stay null.
bool Resolve(void* lib, Exports& e) {
#define HB_EXPORT(name)                                            \
  e.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (!e.name) {                                                   \
    PrintLine(std::string("missing export: ") + #name);            \
    return false;                                                  \
  }
#include "exports_list.inc"
#undef HB_EXPORT
  return true;
}

// Finds the library next to the executable through /proc/self/exe, whatever the working directory.
// It falls back to "." when the link cannot be read or holds no slash.
std::string Folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string self(buf, size_t(n));
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// Accepts exactly true, 1, false or 0. Anything else leaves out unchanged and returns false.
bool ParseBool(const std::string& arg, bool& out) {
  if (arg == "true" || arg == "1") {
    out = true;
    return true;
  }
  if (arg == "false" || arg == "0") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

// Calls Init once before any input is read, then turns each input line into one export call and
// exactly one answer line.
int main(int argc, char** argv) {
  bool callbacks = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-callbacks") {
      callbacks = false;
    } else if (a == "--quiet") {
      g_quiet = true;
    } else {
      // Any unknown argument prints the usage and exits 1 before the library is loaded.
      fprintf(stderr, "usage: %s [--no-callbacks] [--quiet]\n", argv[0]);
      return 1;
    }
  }
  // Installed before dlopen, so any log output during loading and Init already goes through
  // LogSink.
  platform::set_log_sink(LogSink);

  std::string path = Folder() + "/libhostbridge.so";
  // RTLD_NOW binds all of the library's symbols at load time, so a missing dependency fails here
  // rather than at the first call. RTLD_LOCAL keeps its symbols out of the global scope.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* err = dlerror();
    PrintLine(std::string("cannot load ") + path + ": " + (err ? err : "?"));
    return 1;
  }
  Exports e;
  if (!Resolve(lib, e)) return 2;

  // With --no-callbacks, Init runs with none of the four callbacks set.
  if (callbacks) {
    e.set_Pop_Wnd(OnPopup);
    e.set_Va_Status(OnVaStatus);
    e.set_Orvo_Balloonhint(OnBalloon);
    e.set_Orvo_AutoUpdate(OnUpdate);
  }
  e.Init();
  PrintLine("Init -> done");

  bool fini_done = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    // A trailing CR is stripped, so input with CRLF line ends parses the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first space splits the line; the rest, spaces included, is one argument, as for a
    // folder name with spaces.
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    // Blank lines and lines that start with a space give an empty command and are skipped without
    // an answer.
    if (cmd.empty()) continue;
    std::string result = "done";
    bool flag = false;
    if (cmd == "sleep") {
      // strtoul gives 0 for a missing or non-numeric argument, so such a sleep returns at once.
      usleep(useconds_t(strtoul(arg.c_str(), nullptr, 10) * 1000));
    } else if (cmd == "Init") {
      e.Init();
    } else if (cmd == "Fini") {
      e.Fini();
      // Recorded so that Fini is not called a second time at end of input.
      fini_done = true;
    } else if (cmd == "showTV") {
      e.showTV();
    } else if (cmd == "startVA") {
      e.startVA();
    } else if (cmd == "stopVA") {
      e.stopVA();
    } else if (cmd == "startAutoUpdate") {
      e.startAutoUpdate();
    } else if (cmd == "set_Pop_Wnd") {
      // Replaces the startup printers with the ALT set; no command puts the first set back.
      e.set_Pop_Wnd(AltPopup);
    } else if (cmd == "set_Va_Status") {
      e.set_Va_Status(AltVaStatus);
    } else if (cmd == "set_Orvo_Balloonhint") {
      e.set_Orvo_Balloonhint(AltBalloon);
    } else if (cmd == "set_Orvo_AutoUpdate") {
      e.set_Orvo_AutoUpdate(AltUpdate);
    } else if (cmd == "orvo_play_list") {
      result = Bool(e.orvo_play_list());
    } else if (cmd == "getAutoStart") {
      result = Bool(e.getAutoStart());
    } else if (cmd == "getFollowTV") {
      result = Bool(e.getFollowTV());
    } else if (cmd == "getFollowVA") {
      result = Bool(e.getFollowVA());
    } else if (cmd == "getAutoUpdateIsRunning") {
      result = Bool(e.getAutoUpdateIsRunning());
    } else if (cmd == "getVAIsRunning") {
      result = Bool(e.getVAIsRunning());
    } else if (cmd == "getTVIsRunning") {
      result = Bool(e.getTVIsRunning());
    } else if (cmd == "setAutoStart" || cmd == "setFollowTV" || cmd == "setFollowVA") {
      if (!ParseBool(arg, flag)) {
        // Nothing is called when the argument is not one of the accepted booleans.
        result = "bad argument (true or false)";
      } else if (cmd == "setAutoStart") {
        e.setAutoStart(flag);
      } else if (cmd == "setFollowTV") {
        e.setFollowTV(flag);
      } else {
        e.setFollowVA(flag);
      }
    } else if (cmd == "setVAFilePath") {
      // The UTF-16 temporary lives until the end of the full expression, so the pointer stays
      // valid only for the duration of the call.
      e.setVAFilePath(platform::utf8_to_utf16(arg).c_str());
    } else if (cmd == "confirmAutoUpdate") {
      e.confirmAutoUpdate(platform::utf8_to_utf16(arg).c_str());
      fini_done = true;  // it runs Fini itself
    } else if (cmd == "getVAFilePath" || cmd == "getVersion") {
      const char16_t* t = cmd == "getVAFilePath" ? e.getVAFilePath() : e.getVersion();
      // A null pointer prints as (null), distinct from an empty text.
      result = t ? Escape(platform::utf16_to_utf8(t)) : "(null)";
    } else if (cmd == "openHelperBook" || cmd == "openUserResult" || cmd == "openWebSite") {
      intptr_t r = cmd == "openHelperBook"   ? e.openHelperBook()
                   : cmd == "openUserResult" ? e.openUserResult()
                                             : e.openWebSite();
      result = std::to_string(r);
    } else if (cmd == "checkFlashActivexVersion") {
      // The buffer is filled with 0x55 first, so the hex shows which of the four bytes the call
      // wrote; an untouched byte stays 55.
      char buf[4] = {'\x55', '\x55', '\x55', '\x55'};
      bool ok = e.checkFlashActivexVersion(buf);
      result = std::string(Bool(ok)) +
               " bytes=" + Hex(reinterpret_cast<const unsigned char*>(buf), sizeof buf);
    } else {
      result = "unknown command";
    }
    PrintLine(cmd + " -> " + result);
  }

  // Fini runs before dlclose, while the library's code is still mapped.
  if (!fini_done) e.Fini();
  dlclose(lib);
  // The COUNT line is printed only under --quiet, after the library has been closed.
  if (g_quiet) {
    PrintLine("COUNT POPUP=" + std::to_string(g_count_popup.load()) +
              " VA_STATUS=" + std::to_string(g_count_va.load()) +
              " BALLOONHINT=" + std::to_string(g_count_balloon.load()) +
              " AUTOUPDATE=" + std::to_string(g_count_update.load()));
  }
  // The sink is cleared before main returns, so nothing logs through LogSink during process
  // teardown.
  platform::set_log_sink(nullptr);
  return 0;
}
