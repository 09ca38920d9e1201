// The disk-cache index image: whatever bytes Init accepts must write back as an image that loads
// into the same index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "datavault/disk_file_info.h"

namespace {

std::vector<uint8_t> WriteImage(DiskFileInfo& index) {
  std::vector<uint8_t> image(index.getAllStatusSize(), 0);
  uint8_t* buffer = image.data();
  std::string tags;
  if (!index.getAllFileInfo(buffer, tags)) std::abort();
  image.insert(image.end(), tags.begin(), tags.end());
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiskFileInfo first(0);
  if (!first.Init(data, size)) return 0;
  std::vector<uint8_t> image = WriteImage(first);

  DiskFileInfo second(0);
  if (!second.Init(image.data(), image.size())) std::abort();
  if (second.GetDiskFileCount() != first.GetDiskFileCount()) std::abort();
  // Same files, slots, sizes, tags and last-used times: the two indexes write the same image.
  if (WriteImage(second) != image) std::abort();
  return 0;
}
