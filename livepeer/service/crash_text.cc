/*
 * Formats crash text into a caller's buffer: the local date and time, the exception code and name,
 * the fault address as module section and offset, the registers, and a call stack walked through
 * frame pointers. Each line is built in the joiner's fixed piece buffer and then appended. Stack
 * lines go through a second joiner that stops short of the end, so the closing CRLF always fits
 * and a cut stack line is dropped whole.
 */
#include "service/crash_text.h"

#include "platform/proc_maps.h"
#include "platform/safe_format.h"

namespace livepeer {
namespace {

struct code_name {
  uint32_t code;
  const char* name;
};

// Looked up by exact code; an unknown code gets an empty name.
const code_name kNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// Joins pieces, each formatted in a buffer of kCrashPiece bytes, into the output.
class joiner {
 public:
  joiner(char* out, size_t size) : out_(out, size) {}
  // Each call starts a new, empty piece over buffer_; add then appends as much of it as was
  // written.
  platform::safe_writer& piece() {
    piece_ = platform::safe_writer(buffer_, sizeof buffer_);
    return piece_;
  }
  // False once the output is full.
  bool add() {
    out_.text(buffer_, piece_.length());
    return !out_.cut();
  }
  size_t length() const { return out_.length(); }

 private:
  platform::safe_writer out_;
  char buffer_[kCrashPiece];
  platform::safe_writer piece_{buffer_, sizeof buffer_};
};

// Without a matching module, this keeps section 0, the raw address as offset and an empty path.
struct location {
  unsigned section = 0;
  uint64_t offset = 0;
  const char* path = "";
  size_t path_length = 0;
};

location locate(const crash_inputs& in, uint64_t address) {
  location l;
  l.offset = address;
  platform::maps::mapping m;
  if (platform::maps::find_module(in.maps, in.maps_length, address, m)) {
    l.section = m.index;
    l.offset = address - m.start;
    // The path points into in.maps and is not copied.
    l.path = m.path;
    l.path_length = m.path_length < kCrashPath ? m.path_length : kCrashPath;
  }
  return l;
}

bool frame_usable(const crash_inputs& in, uint64_t fp) {
  // The 16 bytes checked hold the saved frame pointer at fp and the return address at fp+8.
  return fp % 8 == 0 && platform::maps::writable(in.maps, in.maps_length, fp, 16);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Day 0 gives 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = int64_t(yoe) + era * 400 + (month <= 2);
}

}  // namespace

const char* exception_name(uint32_t code) {
  for (const code_name& n : kNames)
    if (n.code == code) return n.name;
  return "";
}

size_t format_crash_text(const crash_inputs& in, char* out, size_t size) {
  joiner j(out, size);
  const platform::exception_record& r = *in.record;
  const platform::exception_registers& x = r.registers;

  j.piece().text("//=====================================================\r\n");
  j.add();

  int64_t days = in.local_seconds / 86400, rest = in.local_seconds % 86400;
  // Floors negative times: -1 becomes day -1 at 86399 seconds, shown as 12/31/69 23:59:59.
  if (rest < 0) rest += 86400, --days;
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // Month, day and a two-digit year: 1970 prints as "70".
  j.piece().text("//==").dec(month, 2).text("/").dec(day, 2).text("/").dec(uint64_t(year % 100), 2).text(" ");
  j.add();
  j.piece().dec(uint64_t(rest / 3600), 2).text(":").dec(uint64_t(rest / 60 % 60), 2).text(":")
      .dec(uint64_t(rest % 60), 2).text("\r\n");
  j.add();

  j.piece().text("Exception code: ").hex(r.code, 8).text(" ").text(exception_name(r.code)).text("\r\n");
  j.add();
  const location fault = locate(in, r.address);
  j.piece().text("Fault address:  ").hex(r.address, 8).text(" ").hex(fault.section, 2).text(":")
      .hex(fault.offset, 8).text(" ").text(fault.path, fault.path_length).text("\r\n");
  j.add();

  j.piece().text("\r\nRegisters:\r\n");
  j.add();
  j.piece().text("EAX:").hex(x.rax, 8).text("\r\nEBX:").hex(x.rbx, 8).text("\r\nECX:").hex(x.rcx, 8)
      .text("\r\nEDX:").hex(x.rdx, 8).text("\r\nESI:").hex(x.rsi, 8).text("\r\nEDI:").hex(x.rdi, 8).text("\r\n");
  j.add();
  j.piece().text("CS:EIP:").hex(x.cs, 4).text(":").hex(x.rip, 8).text("\r\n");
  j.add();
  j.piece().text("SS:ESP:").hex(x.ss, 4).text(":").hex(x.rsp, 8).text("  EBP:").hex(x.rbp, 8).text("\r\n");
  j.add();
  j.piece().text("DS:").hex(x.ds, 4).text("  ES:").hex(x.es, 4).text("  FS:").hex(x.fs, 4).text("  GS:")
      .hex(x.gs, 4).text("\r\n");
  j.add();
  j.piece().text("Flags:").hex(x.flags, 8).text("\r\n");
  j.add();

  j.piece().text("\r\nCall stack:\r\n");
  j.add();
  j.piece().text("Address   Frame     Logical addr  Module\r\n");
  j.add();
  // The closing line needs its room whatever the stack holds.
  const size_t room = size > 3 ? size - 2 : 0;
  joiner stack(out + j.length(), room > j.length() ? room - j.length() : 0);
  uint64_t pc = x.rip, fp = x.rbp;
  for (;;) {
    const location at = locate(in, pc);
    stack.piece().hex(pc, 8).text("  ").hex(fp, 8).text("  ").hex(at.section, 4).text(":").hex(at.offset, 8)
        .text(" ").text(at.path, at.path_length).text("\r\n");
    if (!stack.add()) break;
    uint64_t next_pc = 0, next_fp = 0;
    if (!frame_usable(in, fp) || !in.read(fp + 8, next_pc, in.read_context) ||
        !in.read(fp, next_fp, in.read_context))
      break;
    // next_fp must lie strictly above fp, so the walk always ends.
    if (next_fp % 8 != 0 || next_fp <= fp || !frame_usable(in, next_fp)) break;
    pc = next_pc;
    fp = next_fp;
  }
  // Whole lines only: a cut one is dropped.
  size_t length = j.length() + stack.length();
  while (length > j.length() && out[length - 1] != '\n') --length;
  platform::safe_writer tail(out + length, size - length);
  tail.text("\r\n");
  return length + tail.length();
}

}  // namespace livepeer
