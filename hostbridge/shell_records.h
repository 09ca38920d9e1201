#pragma once
// The records handed to the shell's callbacks, built as byte images from the received bodies
// (offsets and sizes in hostbridge_exports.h). GBK texts become UTF-16; each text is cut to 1023
// units and always zero-terminated inside its field.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hostbridge_exports.h"
#include "loader_server.pb.h"

namespace SESSION {

// One popup url: 1024 UTF-16 units.
struct PopupUrl {
  char16_t units[kRecordTextUnits];
};

// GBK -> UTF-16 (invalid or cut sequences become U+FFFD); never touches the process locale.
std::u16string GbkToWide(const std::string& gbk);

// Writes `text` as UTF-16LE into a field of `units` units at `field`, cut to units - 1 and
// zero-terminated; the rest of the field is left as it is (the records start zeroed).
void PutWideText(uint8_t* field, size_t units, const std::u16string& text);

void FillVaStatusInfo(const ORVO::ORVO_VA_STATUS& body, VaStatusInfo* out);
void FillBalloonHintInfo(const ORVO::ORVO_BALLOONHINT& body, BalloonHintInfo* out);
void FillAutoUpdateInfo(const ORVO::ORVO_AUTO_UPDATE_STATUS& body, AutoUpdateInfo* out);
void FillPopupUrl(const ORVO::ORVO_POPUP_WINDOW& body, PopupUrl* out);

}  // namespace SESSION
