/*
 * Verifies the package, then turns it into an installed library in order. It checks the signature
 * when a key is given and reads the installed version. It writes the bytes as a zip beside the
 * library and unpacks it with the library protected. It reads the unpacked "new_version.dll"
 * version and, only if it is strictly greater, swaps it in. Each failure returns the name of its
 * step, and later steps never run.
 */
#include "service/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "net/net_helpers.h"
#include "service/unzip_all.h"

namespace livepeer {
namespace {

// atoi reads an optional sign and leading digits, so text with no leading digits yields version 0
// rather than failure.
bool read_version(const std::string& path, int32_t& version) {
  std::string text;
  if (!file_product_version(path, text)) return false;
  version = int32_t(atoi(text.c_str()));
  return true;
}

// O_TRUNC overwrites a leftover zip of the same name; O_NOFOLLOW refuses a symbolic link in its
// place; a failing close fails the write even after every byte was written.
bool write_file(const std::string& path, const uint8_t* data, size_t length, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write_all(fd, data, length);
  return ::close(fd) == 0 && ok;
}

bool sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// O_EXCL makes this fail when `to` exists, which is why the caller unlinks the kept name first;
// permission bits are copied and a partial copy is deleted.
bool copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  const int out = ::fstat(in, &st) == 0
                      ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777)
                      : -1;
  bool ok = out >= 0;
  uint8_t buffer[65536];
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write_all(out, buffer, size_t(n));
  }
  if (out >= 0) ok = ::fsync(out) == 0 && ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) ::unlink(to.c_str());
  return ok;
}

}  // namespace

std::string install_package(const install_job& job, const install_env& env) {
  const auto* package = reinterpret_cast<const uint8_t*>(job.package.data());
  if (job.key && !update_signature_valid(*job.key, package, job.package.size(),
                                         reinterpret_cast<const uint8_t*>(job.signature.data()),
                                         job.signature.size()))
    return "signature";
  const std::string& library = job.library_path;
  const size_t slash = library.rfind('/');
  // "/opt/x/lib.so" gives "/opt/x", "/lib.so" gives "/", and a bare "lib.so" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : library.substr(0, slash);
  int32_t installed = 0;
  if (!read_version(library, installed)) return "version";

  char name[32];
  // %.4d pads to four digits, so offered version 37 names "/version_0037.zip"; any int fits the
  // 32-byte buffer.
  snprintf(name, sizeof name, "/version_%.4d.zip", int(job.offered_version));
  const std::string zip = folder + name;
  if (!write_file(zip, package, job.package.size(), 0644)) return "write";
  // Passing the library as `keep` stops any item from overwriting it; on success unzip_all has
  // already deleted the zip.
  if (!unzip_all(zip, folder, {library})) return "unzip";

  const std::string fresh = folder + "/new_version.dll";
  int32_t offered = 0;
  if (!read_version(fresh, offered)) return "version";
  // An equal or older offer removes the unpacked file and leaves the library untouched.
  if (!(installed < offered)) {
    ::unlink(fresh.c_str());
    return "not newer";
  }

  const std::string kept = library + "." + std::to_string(installed);
  const std::function<int(const char*, const char*)> rename = env.rename ? env.rename : ::rename;
  if (!sync_path(fresh, O_RDONLY)) return "swap";
  ::unlink(kept.c_str());
  // A hard link costs no copy; when linking fails, for example across file systems, a full synced
  // copy is made instead.
  if (::link(library.c_str(), kept.c_str()) != 0 && !copy_file(library, kept)) return "swap";
  if (rename(fresh.c_str(), library.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return "swap";
  }
  // Syncing the folder makes the rename durable; its result does not change the returned outcome.
  sync_path(folder, O_RDONLY | O_DIRECTORY);
  return "";
}

}  // namespace livepeer
