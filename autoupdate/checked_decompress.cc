/*
 * Unpacks zip archives through Poco after screening entry names. IsContainedName rejects names
 * that could escape the target folder. handleZipEntry turns "\" into "/", makes folders for names
 * ending in a separator, records file names in written_ and hands the entry, renamed if needed, to
 * Poco. ArchiveFile sits under the input stream and shrinks an oversized zip64 end-record size so
 * that Poco's allocation stays within the file.
 */
#include "checked_decompress.h"

#include <Poco/File.h>
#include <Poco/Zip/ZipCommon.h>
#include <Poco/Zip/ZipLocalFileHeader.h>

#include <cstdint>
#include <utility>

namespace OrvoAutoUpdateCore {

bool IsContainedName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // A drive prefix is a letter followed by ':', as in "C:x" or "d:\a".
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return false;
  // Walks the components between "/" or "\" separators; only a component that is exactly ".."
  // fails. For example, "a\..\b" gives "a", "..", "b" and is rejected, while "a/..b" passes.
  size_t start = 0;
  for (;;) {
    size_t end = name.find_first_of("/\\", start);
    if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
      return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::streamsize ArchiveFile::xsgetn(char* s, std::streamsize n) {
  // This 8-byte read is treated as the size field only when the previous read returned exactly the
  // 4 signature bytes.
  const bool size_field = after_zip64_signature_ && n == 8;
  const std::streamsize got = std::filebuf::xsgetn(s, n);
  after_zip64_signature_ = got == 4 && std::string(s, 4) == "PK\x06\x06";
  if (size_field && got > 0) {
    // Poco reads the bytes that came, with zeros for those that did not.
    uint64_t size = 0;
    // Builds the value little-endian from the last byte down. The bytes 10 00 00 00 00 00 00 00
    // give 16.
    for (std::streamsize i = got - 1; i >= 0; --i) size = size << 8 | uint8_t(s[i]);
    // Measures what remains after the current position and then seeks back, so the caller's
    // position is unchanged.
    const auto here = pubseekoff(0, std::ios::cur, std::ios::in);
    const auto end = pubseekoff(0, std::ios::end, std::ios::in);
    pubseekpos(here, std::ios::in);
    const uint64_t left = here >= 0 && end >= here ? uint64_t(end - here) : 0;
    // Writes `left` back into the same bytes, little-endian.
    if (size > left)
      for (std::streamsize i = 0; i < got; ++i) s[i] = char(left >> (8 * i));
  }
  return got;
}

CheckedDecompress::CheckedDecompress(std::istream& in, const Poco::Path& folder)
    : Poco::Zip::Decompress(in, folder, false, false), out_dir_(folder) {
  out_dir_.makeDirectory();
}

bool CheckedDecompress::handleZipEntry(std::istream& zip,
                                       const Poco::Zip::ZipLocalFileHeader& header) {
  const std::string& name = header.getFileName();
  std::string slashed = name;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  // An entry is a folder when its name, after normalising, ends in "/"; for example "d\" becomes
  // "d/".
  const bool directory = !slashed.empty() && slashed.back() == '/';
  bool ok = IsContainedName(name);
  // Renaming must keep the header's name length, which Poco's path parsing may not ("a//b").
  if (ok && !directory && slashed != name)
    ok = Poco::Path(slashed).makeFile().toString(Poco::Path::PATH_UNIX) == slashed;
  if (!ok) {
    std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string> error(
        header, "the entry name leaves its folder");
    EError.notify(this, error);
    return false;
  }
  if (directory && !header.isDirectory()) {
    // "d\": a folder to Windows, a file to Poco.
    Poco::File(Poco::Path(out_dir_, Poco::Path(slashed))).createDirectories();
    // A stored folder has no data; a deflated one has the two bytes of an empty stream.
    if (header.getCompressionMethod() == Poco::Zip::ZipCommon::CM_DEFLATE) {
      char empty[2];
      zip.read(empty, 2);
    }
    return true;
  }
  if (directory) return Poco::Zip::Decompress::handleZipEntry(zip, header);
  // Recorded before Poco writes anything, so mapping() also lists entries whose extraction fails.
  written_.push_back(slashed);
  if (slashed == name) return Poco::Zip::Decompress::handleZipEntry(zip, header);
  Poco::Zip::ZipLocalFileHeader renamed(header);
  renamed.setFileName(slashed, false);
  return Poco::Zip::Decompress::handleZipEntry(zip, renamed);
}

}  // namespace OrvoAutoUpdateCore
