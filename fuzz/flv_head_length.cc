// The stream server's decision on how much of a video's start goes out as its head: the first
// 8 bytes are the video's size (little-endian), the rest the bytes held so far.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "movie.h"
#include "shared/coding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t video_size = orvo::DecodeFixed64LE(data);
  const uint8_t* held = data + 8;
  size_t count = size - 8;
  uint32_t head = flv_head_length(held, count, video_size);
  if (head > video_size) abort();
  if (head > 23 + 0xffffffu) abort();
  if (head < 13 && head != video_size) abort();
  if (count >= 17 && held[13] == 0x12 && video_size >= 23 + 0xffffffull &&
      head != 23 + orvo::DecodeFixed24BE(held + 14))
    abort();
  return 0;
}
