/*
 * Installs one process-wide handler for the fault and trap signals. The handler turns each
 * delivery into an exception_record with the registers and a code, hands it to the filter given to
 * set_exception_filter, and then passes the signal on to the handler that was installed before.
 * set_exception_filter installs the handlers once and saves the earlier dispositions in
 * g_previous, and restore_exception_filter puts those back. A thread that has called
 * use_alternate_stack takes the handler on its own malloc'd stack, which is freed when that thread
 * ends.
 */
#include "platform/exception_filter.h"

#include <signal.h>
#include <stdlib.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

// The kernel saved SS in the high 16 bits of REG_CSGSFS (uc_flags UC_SIGCONTEXT_SS).
constexpr unsigned long kSigcontextSs = 0x2;
// exception_code gives a SIGSEGV its own code when the faulting address lies within this many
// bytes of the stack pointer, on either side. For example, rsp 0x7000 and address 0x6ff8 are 8
// bytes apart.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Holds the dispositions that were replaced, indexed like kSignals, so that chain can forward each
// signal to whatever was installed before.
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installed{false};
// The handler reads this, so it is atomic. When it is null, signals are only chained.
std::atomic<exception_filter> g_filter{nullptr};

// Maps a signal to its slot in kSignals and g_previous, or returns -1 for any other signal.
int index_of(int signal) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == signal) return i;
  return -1;
}

// Resets the record first, so that every field with no source (no siginfo, no context) reads as
// zero. It then copies the general registers from the x86-64 machine context.
void fill(exception_record& r, int signal, const siginfo_t* info, const ucontext_t* uc) {
  r = exception_record();
  r.signal = signal;
  r.signal_code = info ? info->si_code : 0;
  r.data_address = info ? uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
  if (uc) {
    const greg_t* g = uc->uc_mcontext.gregs;
    exception_registers& x = r.registers;
    x.rax = uint64_t(g[REG_RAX]);
    x.rbx = uint64_t(g[REG_RBX]);
    x.rcx = uint64_t(g[REG_RCX]);
    x.rdx = uint64_t(g[REG_RDX]);
    x.rsi = uint64_t(g[REG_RSI]);
    x.rdi = uint64_t(g[REG_RDI]);
    x.rip = uint64_t(g[REG_RIP]);
    x.rsp = uint64_t(g[REG_RSP]);
    x.rbp = uint64_t(g[REG_RBP]);
    x.flags = uint64_t(g[REG_EFL]);
    // REG_CSGSFS packs four 16-bit selectors: cs in bits 0-15, gs in 16-31, fs in 32-47, and ss in
    // 48-63, but ss only when the kernel set the flag. For example, 0x002b000000000033 gives cs
    // 0x33 and ss 0x2b.
    const uint64_t segments = uint64_t(g[REG_CSGSFS]);
    x.cs = uint16_t(segments);
    x.gs = uint16_t(segments >> 16);
    x.fs = uint16_t(segments >> 32);
    x.ss = (uc->uc_flags & kSigcontextSs) ? uint16_t(segments >> 48) : 0;
    // The reported address is the faulting instruction; the memory that was touched goes in
    // data_address.
    r.address = x.rip;
  }
  // With no context, rsp stays zero, so the distance that is tested is just the data address.
  r.code = exception_code(signal, r.signal_code, r.data_address, r.registers.rsp);
}

// Forwards to the saved handler. If the saved disposition was default or ignore, it resets the
// signal to its default action, so that the re-executed fault, or the re-raise, ends the process
// in the usual way.
void chain(int index, int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[index];
  // An SA_SIGINFO entry with a null function falls through to the default action, the same as
  // SIG_DFL.
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // A fault happens again when the handler returns; a trap or a sent signal would not.
  if (signal == SIGTRAP || !info || info->si_code <= 0) raise(signal);
}

// Saves errno because building the record and running the filter may change it, and the
// interrupted code must get its own value back. After restore_exception_filter clears g_installed,
// the filter is skipped but the signal is still chained.
void on_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int index = index_of(signal);
  // A signal outside kSignals has no saved disposition to forward to, so it is dropped.
  if (index < 0) return;
  const exception_filter filter = g_filter.load();
  if (filter && g_installed.load()) {
    exception_record record;
    fill(record, signal, info, static_cast<const ucontext_t*>(context));
    filter(record);
  }
  errno = saved_errno;
  chain(index, signal, info, context);
}

// The calling thread's own alternate stack, given back when the thread ends.
struct alternate_stack {
  // The setting that sigaltstack reported before ours went in; it is put back when the thread
  // ends.
  stack_t previous = {};
  // Null until use_alternate_stack succeeds, so the destructor does nothing on threads that never
  // called it.
  void* memory = nullptr;
  ~alternate_stack() {
    if (!memory) return;
    stack_t current;
    // Only if it is still ours: whoever replaced it owns that one.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory) {
      // If there was no earlier stack, the stack is disabled rather than reinstalling a disabled
      // record.
      if (!(previous.ss_flags & SS_DISABLE)) {
        sigaltstack(&previous, nullptr);
      } else {
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      }
    }
    // The memory is freed even when another stack has replaced ours, because the block is ours
    // either way.
    free(memory);
  }
};

// Declared thread_local, so each thread gets its own stack and the destructor runs when that
// thread exits.
thread_local alternate_stack t_stack;

}  // namespace

// The filter is swapped on every call. Handlers are installed only on the first call, or on the
// first call after restore_exception_filter; later calls just change the filter. It always returns
// true.
bool set_exception_filter(exception_filter filter) {
  g_filter = filter;
  if (g_installed.load()) return true;
  struct sigaction ours = {};
  ours.sa_sigaction = &on_signal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    g_previous[i] = {};
    g_previous[i].sa_handler = SIG_DFL;
    // If sigaction fails, the slot keeps SIG_DFL, so chain later falls back to the default action.
    if (sigaction(kSignals[i], &ours, &g_previous[i]) != 0) g_previous[i].sa_handler = SIG_DFL;
  }
  // Set only after g_previous is filled; until then, on_signal skips the filter.
  g_installed = true;
  return true;
}

void restore_exception_filter() {
  // The exchange makes a second call, or a call before any install, do nothing.
  if (!g_installed.exchange(false)) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_filter = nullptr;
}

// SIGSEGV is split by the distance between the faulting address and the stack pointer, and the
// other signals are split by si_code. Any signal not listed gives 0.
uint32_t exception_code(int signal, int code, uint64_t data_address, uint64_t stack_pointer) {
  switch (signal) {
    case SIGSEGV: {
      // Takes the absolute difference without unsigned wraparound. For example, address 0x1000 and
      // rsp 0x11000 give 0x10000 = 65536, which still counts as within reach.
      const uint64_t distance =
          data_address > stack_pointer ? data_address - stack_pointer : stack_pointer - data_address;
      return distance <= kStackOverflowReach ? 0xC00000FD : 0xC0000005;
    }
    case SIGBUS:
      return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
      }
    case SIGILL:
      return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGTRAP:
      return code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default:
      return 0;
  }
}

// Gives the calling thread a kAlternateStackSize stack at most once; later calls return true and
// change nothing. It returns false if malloc or sigaltstack fails, leaving the thread's previous
// setting in place.
bool use_alternate_stack() {
  alternate_stack& s = t_stack;
  if (s.memory) return true;
  void* memory = malloc(kAlternateStackSize);
  if (!memory) return false;
  stack_t previous;
  // If the current setting cannot be read, it is recorded as disabled, so the destructor turns the
  // stack off instead of restoring an unread record.
  if (sigaltstack(nullptr, &previous) != 0) previous.ss_flags = SS_DISABLE;
  stack_t ours = {};
  ours.ss_sp = memory;
  ours.ss_size = kAlternateStackSize;
  if (sigaltstack(&ours, nullptr) != 0) {
    free(memory);
    return false;
  }
  // Recorded only after sigaltstack succeeds, so the destructor never unregisters or frees a stack
  // that was not installed.
  s.previous = previous;
  s.memory = memory;
  return true;
}

}  // namespace platform
