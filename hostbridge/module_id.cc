/*
 * Computes client module ids from MD5 digests and builds the argument string each client is
 * launched with.
 */
#include "module_id.h"

#include <cinttypes>
#include <cstdio>

#include "shared/coding.h"
#include "shared/md5.h"

namespace CLIENT {

uint64_t ModuleGuidOf(const std::string& text) {
  uint8_t d[16];
  orvo::md5(text.data(), text.size(), d);
  // Both sums wrap modulo 2^32 in uint32_t.
  uint32_t high = orvo::DecodeFixed32LE(d) + d[4] + d[5] + d[6] + d[7];
  uint32_t low = orvo::DecodeFixed32LE(d + 8) + d[12] + d[13] + d[14] + d[15];
  return uint64_t(high) << 32 | low;
}

ModuleCommandLine MakeModuleCommandLine(const std::string& exe, uint16_t port, uint64_t id,
                                        pid_t pid) {
  char args[160];
  // The fixed text takes 68 bytes. With at most 5 port digits, 20 id digits and 11 pid characters,
  // the result is at most 104 bytes, well under 160.
  snprintf(args, sizeof args,
           "ServiceIP:127.0.0.1;ServicePort:%d;ModuleGUID:%" PRIu64 ";FlashName:tv;ProcessID:%d",
           int(port), id, int(pid));
  ModuleCommandLine cl;
  cl.arguments = args;
  cl.line = exe + " " + cl.arguments;
  return cl;
}

}  // namespace CLIENT
