#pragma once
// The engine's per-video record in the records library's downloader list: the video's HTTP sources
// and its segment plan. The engine creates, fills and frees it; the list only keeps the pointer.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/segment_plan.h"
#include "status.h"

class http_downloader;

struct _STRU_DOWNLOAD_INFO {
  // Each source is owned by its holder. Held by shared_ptr for its deleter, bound where a source is
  // made: the cache files make and free records (with no sources) without the sources' type.
  std::vector<std::shared_ptr<http_downloader>> http_sources;
  uint32_t reserved_word = 0;
  std::unique_ptr<uint8_t[]> reserved_buffer;  // never set; freed with the record
  uint32_t segment_count = kMaxSegments;
  uint32_t segment_size = kSegmentQuantum;
};
