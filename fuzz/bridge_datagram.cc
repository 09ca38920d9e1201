// One received control datagram, without sockets: the header read, every body parse, the shell
// records and the GBK conversion, with the invariants they promise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "datagram.h"
#include "platform/text.h"
#include "shell_records.h"
#include "udp_session.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A text field of `units` units must be terminated inside the field.
bool Terminated(const unsigned char* field, size_t units) {
  for (size_t i = 0; i < units; ++i)
    if (field[2 * i] == 0 && field[2 * i + 1] == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > SESSION::kMaxDatagram + 1) return 0;
  SESSION::HeaderFields h = SESSION::ReadHeader(data, size);
  Check(ORVO::header::Command_IsValid(h.cmd) && ORVO::header::Action_IsValid(h.act));

  // What the bridge writes, it reads back the same.
  std::string reply = SESSION::WriteHeader(h.id, h.cmd, ORVO::header::ACT_RETURN);
  SESSION::HeaderFields back =
      SESSION::ReadHeader(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  Check(reply.size() <= SESSION::kHeaderWindow && back.id == h.id && back.cmd == h.cmd &&
        back.act == ORVO::header::ACT_RETURN);

  // Every body, whatever the header says, so that each parser and record sees every input.
  {
    ORVO::ORVO_VA_STATUS body;
    SESSION::ParseBody(data, size, &body);
    VaStatusInfo info;
    SESSION::FillVaStatusInfo(body, &info);
  }
  {
    ORVO::ORVO_BALLOONHINT body;
    SESSION::ParseBody(data, size, &body);
    BalloonHintInfo info;
    SESSION::FillBalloonHintInfo(body, &info);
    Check(Terminated(info.bytes + kBalloonTitle, kRecordTextUnits));
    Check(Terminated(info.bytes + kBalloonContent, kRecordTextUnits));
  }
  {
    ORVO::ORVO_AUTO_UPDATE_STATUS body;
    SESSION::ParseBody(data, size, &body);
    AutoUpdateInfo info;
    SESSION::FillAutoUpdateInfo(body, &info);
    Check(info.bytes[kAutoUpdateMandatory] <= 1);
    Check(Terminated(info.bytes + kAutoUpdateVersion, kRecordTextUnits));
    Check(Terminated(info.bytes + kAutoUpdateDescription, kRecordTextUnits));
    Check(Terminated(info.bytes + kAutoUpdateExe, kRecordTextUnits));
  }
  {
    ORVO::ORVO_POPUP_WINDOW body;
    SESSION::ParseBody(data, size, &body);
    SESSION::PopupUrl url;
    SESSION::FillPopupUrl(body, &url);
    Check(std::char_traits<char16_t>::length(url.units) < kRecordTextUnits);
  }
  {
    ORVO::ORVO_PARSED_XML body;
    SESSION::ParseBody(data, size, &body);
    std::string text = SESSION::InitOkText(body.file_path());
    // Nothing the sender writes can open or close markup in the file.
    size_t open = 0;
    for (char c : text) open += c == '<';
    Check(open == 4);
  }

  // The conversion itself: one unit at most per byte, and back to UTF-8 without loss.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide = platform::gbk_to_utf16(bytes);
  Check(wide.size() <= size);
  Check(platform::utf8_to_utf16(platform::utf16_to_utf8(wide)) == wide);
  return 0;
}
