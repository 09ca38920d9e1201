#pragma once
// The identity of a live stream: its program id and stream id, compared exactly (byte for byte,
// case-sensitive).
#include <string>
#include <tuple>

namespace livepeer {

struct stream_ids {
  std::string program_id;
  std::string stream_id;

  bool operator==(const stream_ids& o) const {
    return program_id == o.program_id && stream_id == o.stream_id;
  }
  bool operator!=(const stream_ids& o) const { return !(*this == o); }
  bool operator<(const stream_ids& o) const {
    return std::tie(program_id, stream_id) < std::tie(o.program_id, o.stream_id);
  }
};

}  // namespace livepeer
