#pragma once
// The segment-file parser that the HTTP source asks the download module for, one per download
// task, and the module's side that makes and takes back those parsers.
#include <cstdint>
#include <string>

namespace livepeer {

// A byte range of a segment file, cut along block boundaries.
struct file_range {
  int64_t offset = 0;
  int32_t length = 0;
  int32_t first_index = 0;
};

class I_download_file_parser {
 public:
  virtual ~I_download_file_parser() = default;
  // 0: more bytes needed; -1: error; else the header length.
  virtual int32_t set_header(const uint8_t* data, uint32_t length, int64_t file_size) = 0;
  virtual std::string error_text() const = 0;
  virtual bool locate(const file_range& wanted, file_range* out) const = 0;
  virtual bool check_blocks(const file_range& range, const uint8_t* data, uint32_t length,
                            file_range* out) const = 0;
  virtual bool locate_all(file_range* out) const = 0;
  virtual bool verify(const uint8_t* data, uint32_t length, const file_range& range) const = 0;
  virtual int32_t block_time() const = 0;
  virtual bool has_header() const = 0;
  virtual int64_t total_size() const = 0;
};

class I_file_format_parser {
 public:
  virtual ~I_file_format_parser() = default;
  // Null when none can be made.
  virtual I_download_file_parser* create_parser() = 0;
  // Null is ignored.
  virtual void release_parser(I_download_file_parser* parser) = 0;
};

}  // namespace livepeer
