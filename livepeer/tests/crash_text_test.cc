// The crash text from a made-up exception record, memory map and stack image, and the exception
// code of every fault signal.
#include <signal.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/exception_filter.h"
#include "platform/proc_maps.h"
#include "service/crash_filter.h"
#include "service/crash_text.h"

namespace livepeer {
namespace {

// A memory map in /proc/self/maps format. The library has three mappings (r--, r-x, rw-). An
// anonymous rw region from 7f0000000000 to 7f0000010000 holds the fake stack. libc has one r-x
// mapping, and the vdso has no path.
const char kMaps[] =
    "00400000-00401000 r--p 00000000 08:01 12                         /opt/orvo/liblivepeer.so\n"
    "00401000-00405000 r-xp 00001000 08:01 12                         /opt/orvo/liblivepeer.so\n"
    "00405000-00406000 rw-p 00005000 08:01 12                         /opt/orvo/liblivepeer.so\n"
    "7f0000000000-7f0000010000 rw-p 00000000 00:00 0 \n"
    "7f1000000000-7f1000001000 r-xp 00000000 08:01 99                 /lib/libc.so.6\n"
    "7ffff7ff0000-7ffff7ff1000 r-xp 00000000 00:00 0                  [vdso]\n";

// Words of the stack image by address.
using stack_image = std::map<uint64_t, uint64_t>;

// The memory reader handed to the formatter. An address missing from the image reads as a failure,
// which ends the stack walk.
bool read_image(uint64_t address, uint64_t& value, void* context) {
  const auto& image = *static_cast<const stack_image*>(context);
  auto it = image.find(address);
  if (it == image.end()) return false;
  value = it->second;
  return true;
}

// The fault address 0x401234 lies in the library's r-x mapping, and rbp points into the writable
// stack region, so the walk starts from a valid frame.
platform::exception_record make_record() {
  platform::exception_record r{};
  r.code = 0xC0000005;
  r.address = 0x401234;
  r.signal = SIGSEGV;
  r.signal_code = SEGV_MAPERR;
  auto& x = r.registers;
  x.rax = 1, x.rbx = 0x1122334455667788, x.rcx = 3, x.rdx = 4, x.rsi = 5, x.rdi = 6;
  x.rip = 0x401234, x.rsp = 0x7f0000000f00, x.rbp = 0x7f0000001000, x.flags = 0x10246;
  x.cs = 0x33, x.ss = 0x2b;
  return r;
}

// Four frames; the third's code address is in no module. `third_next` is the frame pointer the
// third frame points on to.
stack_image make_stack(uint64_t third_next) {
  // Each frame keeps the next frame pointer at fp and the return address at fp+8. The chain is
  // 0x1000 → 0x1040 (returns to 0x401500), 0x1040 → 0x1080 (returns to 0x999999), 0x1080 →
  // third_next (returns into libc at 0x7f1000000123), and 0x10c0 → 0. Because the last next
  // pointer is 0, the walk stops there and the return address 0x401000 is never printed.
  return {{0x7f0000001000, 0x7f0000001040}, {0x7f0000001008, 0x401500},
          {0x7f0000001040, 0x7f0000001080}, {0x7f0000001048, 0x999999},
          {0x7f0000001080, third_next},     {0x7f0000001088, 0x7f1000000123},
          {0x7f00000010c0, 0},              {0x7f00000010c8, 0x401000}};
}

std::string format(const platform::exception_record& r, const stack_image& stack, const char* maps = kMaps,
                   size_t size = 65536) {
  // The buffer is pre-filled with 0x7f, so the check below proves that the formatter itself wrote
  // the NUL at the returned length.
  std::string out(size, '\x7f');
  // const_cast is needed because the reader's context is a plain void*, while the image is passed
  // by const reference.
  crash_inputs in{&r, maps, strlen(maps), &read_image, const_cast<stack_image*>(&stack), 981173106};
  const size_t n = format_crash_text(in, out.data(), out.size());
  // The returned length leaves out the terminator, which sits at out[n].
  EXPECT_EQ(out[n], '\0');
  return out.substr(0, n);
}

// A logical address is the mapping's index within its module plus the offset from that mapping's
// start. For 0x401234: the second library mapping starts at 0x401000, so it gives 02 and offset
// 234. For libc: 0x7f1000000123 gives 0001:00000123. The unknown address 0x999999 gets index 0000
// and the full address.
const std::string kHead =
    "//=====================================================\r\n"
    "//==02/03/01 04:05:06\r\n"
    "Exception code: C0000005 ACCESS_VIOLATION\r\n"
    "Fault address:  00401234 02:00000234 /opt/orvo/liblivepeer.so\r\n"
    "\r\nRegisters:\r\n"
    "EAX:00000001\r\nEBX:1122334455667788\r\nECX:00000003\r\nEDX:00000004\r\nESI:00000005\r\nEDI:00000006\r\n"
    "CS:EIP:0033:00401234\r\n"
    "SS:ESP:002B:7F0000000F00  EBP:7F0000001000\r\n"
    "DS:0000  ES:0000  FS:0000  GS:0000\r\n"
    "Flags:00010246\r\n"
    "\r\nCall stack:\r\n"
    "Address   Frame     Logical addr  Module\r\n"
    "00401234  7F0000001000  0002:00000234 /opt/orvo/liblivepeer.so\r\n"
    "00401500  7F0000001040  0002:00000500 /opt/orvo/liblivepeer.so\r\n"
    "00999999  7F0000001080  0000:00999999 \r\n";

TEST(CrashText, Golden) {
  // After the fault line, each stack line pairs a return address with the frame pointer it was
  // read beside. The text ends with a blank line.
  EXPECT_EQ(format(make_record(), make_stack(0x7f00000010c0)),
            kHead + "7F1000000123  7F00000010C0  0001:00000123 /lib/libc.so.6\r\n\r\n");
}

// Each bad third_next stops the walk right after the 0x999999 line, so only the head and the
// closing blank line remain. The rejected values are: 0x1084 is not aligned; 0x1040 lies below the
// current frame 0x1080; 0x7f0000020000 is past the writable stack region; and 0x405ff8 has only 8
// bytes left before its rw mapping ends at 0x406000.
TEST(CrashText, WalkStops) {
  const struct {
    const char* what;
    uint64_t next;
  } rows[] = {
      {"misaligned", 0x7f0000001084},
      {"not above", 0x7f0000001040},
      {"not writable", 0x7f0000020000},
      {"in a module", 0x405ff8},  // writable, but only 8 of its 16 bytes
  };
  for (const auto& row : rows) EXPECT_EQ(format(make_record(), make_stack(row.next)), kHead + "\r\n") << row.what;

  // A first frame pointer that is no frame: its line only.
  platform::exception_record r = make_record();
  // 0x1000 is in no writable mapping, so the fault line is printed with frame 00001000 and no
  // frame is followed.
  r.registers.rbp = 0x1000;
  const std::string text = format(r, make_stack(0));
  EXPECT_NE(text.find("Module\r\n00401234  00001000  0002:00000234 /opt/orvo/liblivepeer.so\r\n\r\n"),
            std::string::npos);
}

TEST(CrashText, LimitsAndUnknownCodes) {
  // A module path is cut at 260 characters.
  const std::string long_path = "/" + std::string(299, 'p');
  const std::string maps = "00401000-00405000 r-xp 00000000 08:01 12 " + long_path + "\n";
  platform::exception_record r = make_record();
  // An unknown code prints with an empty name, which leaves a trailing space after the hex.
  r.code = 0xE0000001;
  r.registers.rbp = 0x1000;
  // The maps hold a single mapping, so the fault address falls in mapping 01 at offset 0x234, and
  // the 300-character path is printed only up to 260.
  const std::string text = format(r, {}, maps.c_str());
  EXPECT_NE(text.find("Exception code: E0000001 \r\n"), std::string::npos);
  EXPECT_NE(text.find("Fault address:  00401234 01:00000234 " + long_path.substr(0, 260) + "\r\n"),
            std::string::npos);

  // A full buffer keeps whole lines and the closing line.
  const std::string whole = format(make_record(), make_stack(0x7f00000010c0));
  // The sizes include the exact fit whole.size()+1. Each cut output is shorter than its buffer,
  // which leaves room for the NUL. It still ends in a full line and the closing "\r\n", and all
  // but its last two bytes match the start of the full text.
  for (size_t size : {size_t(620), size_t(700), size_t(800), whole.size() + 1}) {
    const std::string cut = format(make_record(), make_stack(0x7f00000010c0), kMaps, size);
    EXPECT_LT(cut.size(), size);
    ASSERT_GE(cut.size(), 4u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\n\r\n") << size;
    EXPECT_EQ(whole.compare(0, cut.size() - 2, cut, 0, cut.size() - 2), 0) << size;
  }
}

// A SIGSEGV counts as a stack overflow when the address is at most 65536 bytes below sp. In the
// rows, sp-8 and sp-65536 give STACK_OVERFLOW, while sp-65537 and address 0 give ACCESS_VIOLATION.
TEST(CrashText, SignalsAndCodes) {
  const uint64_t sp = 0x7f0000100000;
  const struct {
    int signal;
    int code;
    uint64_t address;
    uint32_t want;
    const char* name;
  } rows[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0xC0000005, "ACCESS_VIOLATION"},
      {SIGSEGV, SEGV_ACCERR, 0x401000, 0xC0000005, "ACCESS_VIOLATION"},
      {SIGSEGV, SEGV_MAPERR, sp - 8, 0xC00000FD, "STACK_OVERFLOW"},
      {SIGSEGV, SEGV_ACCERR, sp - 65536, 0xC00000FD, "STACK_OVERFLOW"},
      {SIGSEGV, SEGV_MAPERR, sp - 65537, 0xC0000005, "ACCESS_VIOLATION"},
      {SIGBUS, BUS_ADRALN, 0x1001, 0x80000002, "DATATYPE_MISALIGNMENT"},
      {SIGBUS, BUS_ADRERR, 0x1000, 0xC0000006, "IN_PAGE_ERROR"},
      {SIGBUS, BUS_OBJERR, 0x1000, 0xC0000006, "IN_PAGE_ERROR"},
      {SIGFPE, FPE_INTDIV, 0, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_INTOVF, 0, 0xC0000095, "INT_OVERFLOW"},
      {SIGFPE, FPE_FLTDIV, 0, 0xC000008E, "FLT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_FLTOVF, 0, 0xC0000091, "FLT_OVERFLOW"},
      {SIGFPE, FPE_FLTUND, 0, 0xC0000093, "FLT_UNDERFLOW"},
      {SIGFPE, FPE_FLTRES, 0, 0xC000008F, "FLT_INEXACT_RESULT"},
      {SIGFPE, FPE_FLTSUB, 0, 0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {SIGFPE, FPE_FLTINV, 0, 0xC0000090, "FLT_INVALID_OPERATION"},
      {SIGILL, ILL_PRVOPC, 0, 0xC0000096, "PRIV_INSTRUCTION"},
      {SIGILL, ILL_PRVREG, 0, 0xC0000096, "PRIV_INSTRUCTION"},
      {SIGILL, ILL_ILLOPN, 0, 0xC000001D, "ILLEGAL_INSTRUCTION"},
      {SIGILL, ILL_ILLOPC, 0, 0xC000001D, "ILLEGAL_INSTRUCTION"},
      {SIGTRAP, TRAP_TRACE, 0, 0x80000004, "SINGLE_STEP"},
      {SIGTRAP, TRAP_BRKPT, 0, 0x80000003, "BREAKPOINT"},
      {SIGTRAP, SI_KERNEL, 0, 0x80000003, "BREAKPOINT"},
  };
  for (const auto& row : rows) {
    const uint32_t code = platform::exception_code(row.signal, row.code, row.address, sp);
    EXPECT_EQ(code, row.want) << row.signal << "/" << row.code;
    // Each mapped code must also have the name that the report's header line prints.
    EXPECT_STREQ(exception_name(code), row.name) << row.signal << "/" << row.code;
  }
}

TEST(CrashText, ReportFileBesideTheLibrary) {
  // The report path swaps the file's extension for .RPT, or appends .RPT when the last path
  // component has no dot. The dot in "or.vo" is in a directory, so it does not count.
  EXPECT_EQ(crash_report_path("/opt/orvo/liblivepeer.so"), "/opt/orvo/liblivepeer.RPT");
  EXPECT_EQ(crash_report_path("/opt/or.vo/livepeer"), "/opt/or.vo/livepeer.RPT");
  EXPECT_EQ(crash_report_path("/opt/orvo/livepeer_tests"), "/opt/orvo/livepeer_tests.RPT");
}

TEST(CrashText, MapsOfThisProcess) {
  // The buffer is static, so 256 KiB of maps text does not sit on the test's stack.
  static char maps[256 * 1024];
  const size_t n = platform::maps::read_self(maps, sizeof maps);
  ASSERT_GT(n, 0u);
  platform::maps::mapping m;
  // The address of a function in this binary must resolve to a mapping with an absolute path and a
  // 1-based index.
  ASSERT_TRUE(platform::maps::find_module(maps, n, uint64_t(reinterpret_cast<uintptr_t>(&make_record)), m));
  EXPECT_EQ(m.path[0], '/');
  EXPECT_GE(m.index, 1u);
  int local = 0;
  // A stack local must be writable, while code must not be writable even for 8 bytes.
  EXPECT_TRUE(platform::maps::writable(maps, n, uint64_t(reinterpret_cast<uintptr_t>(&local)), sizeof local));
  EXPECT_FALSE(platform::maps::writable(maps, n, uint64_t(reinterpret_cast<uintptr_t>(&make_record)), 8));
}

}  // namespace
}  // namespace livepeer
