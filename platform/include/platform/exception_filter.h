#pragma once
// The unhandled-exception filter stand-in: handlers for the fault signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP) that describe the fault as the exception record a Windows filter got,
// call the filter, then chain to the action that was installed before.
//
// The filter runs inside a signal handler, on the faulting thread's alternate stack when it has
// one: it may use only async-signal-safe calls (no allocation, no stdio, no locks).
#include <cstddef>
#include <cstdint>

namespace platform {

struct exception_registers {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi;
  uint64_t rip, rsp, rbp, flags;
  uint16_t cs, ss, ds, es, fs, gs;  // ss 0 where the kernel did not save it; ds and es always 0
};

struct exception_record {
  uint32_t code;          // the exception code the signal stands for (exception_code)
  uint64_t address;       // the faulting instruction
  uint64_t data_address;  // the signal's own address (for SIGSEGV the data address)
  int signal;
  int signal_code;  // si_code
  exception_registers registers;
};

using exception_filter = void (*)(const exception_record& record);

// Installs the handlers (SA_SIGINFO | SA_ONSTACK) with `filter`. While they are installed a
// further call only replaces the filter: the actions saved by the first call stay, so chaining
// never reaches a handler of our own.
bool set_exception_filter(exception_filter filter);
// Puts the saved actions back.
void restore_exception_filter();

// Chaining: a previous SA_SIGINFO handler gets the same arguments, a plain one the signal number;
// for SIG_DFL or SIG_IGN the default action is restored and, for a signal that returning would
// not raise again (SIGTRAP, or a signal sent rather than caused), the signal is raised once more.

// The exception code of a fault signal: SIGSEGV 0xC0000005 (0xC00000FD when the address lies
// within 64 KiB of the stack pointer), SIGBUS 0x80000002 (misaligned) or 0xC0000006, SIGFPE by
// its si_code (0xC0000090 for others), SIGILL 0xC0000096 (privileged) or 0xC000001D, SIGTRAP
// 0x80000004 (trace) or 0x80000003.
uint32_t exception_code(int signal, int signal_code, uint64_t data_address, uint64_t stack_pointer);

constexpr size_t kAlternateStackSize = 64 * 1024;
// Gives the calling thread a 64 KiB alternate signal stack, once, so that a stack overflow can
// still be handled. The stack it had before comes back when the thread ends.
bool use_alternate_stack();

}  // namespace platform
