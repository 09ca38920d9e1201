#include "datagram.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>

namespace SESSION {

using google::protobuf::internal::WireFormatLite;

HeaderFields ReadHeader(const uint8_t* data, size_t size) {
  HeaderFields h;
  size_t n = std::min(size, kHeaderWindow);
  if (n == 0) return h;
  google::protobuf::io::CodedInputStream in(data, int(n));
  for (;;) {
    uint32_t tag = in.ReadTag();
    if (tag == 0) break;  // end of the window, or not a tag
    int field = WireFormatLite::GetTagFieldNumber(tag);
    if (field == 0) break;  // the generated parser stops here too
    bool varint = WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT;
    if (varint && field >= 1 && field <= 3) {
      uint64_t v;
      // A varint cut off by the window is not a value.
      if (!in.ReadVarint64(&v)) break;
      // Enums are read as int32, as the generated parser does.
      int32_t v32 = static_cast<int32_t>(v);
      if (field == 1)
        h.id = static_cast<int64_t>(v);
      else if (field == 2 && ORVO::header::Command_IsValid(v32))
        h.cmd = static_cast<ORVO::header::Command>(v32);
      else if (field == 3 && ORVO::header::Action_IsValid(v32))
        h.act = static_cast<ORVO::header::Action>(v32);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return h;
}

bool HasBody(ORVO::header::Command cmd) {
  switch (cmd) {
    case ORVO::header::ORVO_POPUP_WINDOW:
    case ORVO::header::ORVO_VA_STATUS:
    case ORVO::header::ORVO_BALLOONHINT:
    case ORVO::header::ORVO_AUTOUPDATE_STATUS:
    case ORVO::header::ORVO_PARAM_PARSE_XML:
      return true;
    default:
      return false;
  }
}

void ParseBody(const uint8_t* data, size_t size, google::protobuf::MessageLite* body) {
  body->Clear();
  // The datagram is at most 1024 bytes; the result is deliberately not looked at.
  (void)body->ParsePartialFromArray(data, int(std::min(size, kMaxDatagram)));
}

std::string WriteHeader(int64_t id, ORVO::header::Command cmd, ORVO::header::Action act) {
  ORVO::header h;
  h.set_id(id);
  h.set_cmd(cmd);
  h.set_act(act);
  std::string out;
  h.SerializeToString(&out);
  return out;
}

}  // namespace SESSION
