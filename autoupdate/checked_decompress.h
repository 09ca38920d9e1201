#pragma once
// CheckedDecompress unpacks a zip archive into a folder with Poco, after checking each entry's
// name itself: an empty, absolute or drive-prefixed name, or one with a ".." component ("\"
// counts as a separator), fires the error event before anything is written. Names with "\"
// separators unpack as if they had "/" (as they do on Windows). No Unix mode of the archive is
// applied.
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>

#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace OrvoAutoUpdateCore {

// A name from outside (an entry name, a list's file name) that stays inside its folder: not
// empty, not absolute, no drive prefix, no ".." component, no NUL; "\" counts as "/".
bool IsContainedName(const std::string& name);

// A package file to unpack. Poco 1.11 allocates, and copies, as many bytes as a zip64 end record
// names before it reads them: a record that names more bytes than the file still holds is read
// as naming what is left.
class ArchiveFile : public std::filebuf {
 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override;

 private:
  bool after_zip64_signature_ = false;
};

class CheckedDecompress : public Poco::Zip::Decompress {
 public:
  // `in` must be at the start of the archive; `folder` is made when missing.
  CheckedDecompress(std::istream& in, const Poco::Path& folder);

  bool handleZipEntry(std::istream& zip, const Poco::Zip::ZipLocalFileHeader& header) override;

  // Every file the unpacking may have written, relative to the folder, with "/" separators, in
  // archive order (also those that failed).
  const std::vector<std::string>& mapping() const { return written_; }

 private:
  Poco::Path out_dir_;
  std::vector<std::string> written_;
};

}  // namespace OrvoAutoUpdateCore
