#pragma once
// Renames that never replace what is already there. Where the file system lacks
// RENAME_NOREPLACE (renameat2 gives EINVAL or ENOSYS) the move is a hard link under the new name
// and an unlink of the old one: the link fails on a taken name just as exclusively, and takes a
// symbolic link as itself, as the rename does. A folder cannot be moved that way (EPERM).

namespace platform {

// Moves `from` (relative to from_dir, as with renameat; AT_FDCWD for the working folder) to `to`
// (relative to to_dir) unless `to` names something: 0, EEXIST when it does, or another errno.
// When the fallback cannot unlink the old name it unlinks the new one again, so that the file is
// not left under both.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// The renameat2 call that the rename tries first; null puts the system's back. For tests, which
// make it fail as a file system without the flag does.
using Renameat2Call = int (*)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
void set_renameat2_call(Renameat2Call call);

}  // namespace platform
