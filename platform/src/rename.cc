/*
 * Renames without replacing an existing target and returns 0 or an errno value. set_renameat2_call
 * can swap in another renameat2; when that answers EINVAL or ENOSYS, a hard link plus unlink takes
 * its place, and linkat failing on an existing target keeps the no-replace rule.
 */
#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::atomic<Renameat2Call> g_renameat2{nullptr};

}  // namespace

void set_renameat2_call(Renameat2Call call) { g_renameat2.store(call); }

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  const Renameat2Call call = g_renameat2.load();
  if ((call ? call : ::renameat2)(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Flags 0: a symbolic link is linked as itself, not followed.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  // If the source cannot be unlinked, the new link is removed so the file keeps only its old name.
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    return error;
  }
  return 0;
}

}  // namespace platform
