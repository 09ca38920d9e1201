#pragma once
// Unpacks the self-update package into the library's folder.
#include <cstdint>
#include <string>
#include <vector>

namespace livepeer {

// More than this many unpacked bytes in one package is refused, so that a small package cannot
// fill the disk.
constexpr uint64_t kMaxUnpackedBytes = 512ull << 20;
// Items are inflated in pieces of this size.
constexpr uint32_t kUnzipChunk = 16384;

// Unpacks every item of the zip file `zip_path` into `folder` (which must exist) and deletes the
// zip on success. Names are cleaned by clean_item_name; one refused name refuses the package
// before anything is written. An item never replaces the zip itself, a file of `keep` or a file
// mapped into this process, and never leaves `folder`: no symbolic link is followed, an existing
// destination (not a folder) is replaced. Directory items (attribute 0x10) get mode 0755, files
// 0644, or 0444 when marked read-only (0x01), and their times from the item. False on the first
// failure, with the folder as it was before: the files and folders this call made are removed, the
// files items replaced are back, the zip stays; `error` (optional) says what failed.
bool unzip_all(const std::string& zip_path, const std::string& folder,
               const std::vector<std::string>& keep = {}, std::string* error = nullptr,
               uint64_t max_bytes = kMaxUnpackedBytes);

}  // namespace livepeer
