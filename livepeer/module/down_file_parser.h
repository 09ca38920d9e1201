#pragma once
// The segment-file parser of one HTTP download task: it takes the file's header table from the
// first bytes of the answer, cuts download ranges along block boundaries, salvages the complete
// blocks of an interrupted range and verifies a finished one.
#include <cstdint>
#include <string>
#include <vector>

#include "net/config_parser.h"
#include "module/download_file_parser.h"
#include "module/segment_format.h"

namespace livepeer {

class C_down_file_parser : public I_download_file_parser {
 public:
  // `parameter_text` supplies `source_info` "block_time" (default 20).
  explicit C_down_file_parser(const std::string& parameter_text);
  C_down_file_parser(const C_down_file_parser&) = delete;
  C_down_file_parser& operator=(const C_down_file_parser&) = delete;

  // 0 while more bytes are needed; -1 with "file size error" when the table describes another
  // size than `file_size` or cannot be trusted; else the header length, and the header is taken
  // (a later success replaces it).
  int32_t set_header(const uint8_t* data, uint32_t length, int64_t file_size) override;
  std::string error_text() const override { return error_; }
  // The operations below need a header; without one they fail.
  bool locate(const file_range& wanted, file_range* out) const override;
  // The longest prefix of `range` made of complete, well-formed blocks; `data` holds the bytes
  // received for it, from range.offset on.
  bool check_blocks(const file_range& range, const uint8_t* data, uint32_t length,
                    file_range* out) const override;
  bool locate_all(file_range* out) const override;
  // `data` must be exactly the bytes of a block-aligned range.
  bool verify(const uint8_t* data, uint32_t length, const file_range& range) const override;
  int32_t block_time() const override { return block_time_; }
  bool has_header() const override { return !header_.empty(); }
  int64_t total_size() const override { return has_header() ? table_.total : 0; }

 private:
  C_config_parser config_;
  int32_t block_time_ = 20;
  std::vector<uint8_t> header_;
  segment_table table_;  // over header_
  std::string error_;
};

}  // namespace livepeer
