/*
 * Turns received protobuf bodies into the fixed byte images that the shell's callbacks read. Each
 * Fill function first zeroes its whole record. It then writes numbers at the offset constants and
 * writes texts through PutWideText after GBK-to-UTF-16 conversion. Because every record starts
 * zeroed, PutWideText only has to write the text and one terminator, and any byte no field covers
 * stays zero. FillPopupUrl builds the same kind of byte image in a local buffer and copies it into
 * the char16_t array.
 */
#include "shell_records.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "shared/coding.h"

namespace SESSION {

std::u16string GbkToWide(const std::string& gbk) { return platform::gbk_to_utf16(gbk); }

void PutWideText(uint8_t* field, size_t units, const std::u16string& text) {
  // A field of zero units has no room even for the terminator, so nothing at all is written.
  if (units == 0) return;
  // n is capped one below the field width. Example: a 1500-unit text in a 1024-unit field writes
  // units 0 to 1022 and puts the zero at unit 1023, which is byte 2046.
  size_t n = std::min(text.size(), units - 1);
  // Each unit is written as two bytes at field + 2*i through a byte pointer, so the field needs no
  // char16_t alignment.
  for (size_t i = 0; i < n; ++i) orvo::EncodeFixed16LE(field + 2 * i, uint16_t(text[i]));
  orvo::EncodeFixed16LE(field + 2 * n, 0);
}

void FillVaStatusInfo(const ORVO::ORVO_VA_STATUS& body, VaStatusInfo* out) {
  uint8_t* p = out->bytes;
  // The fields sit at fixed offsets and need not cover every byte, so zeroing first keeps padding
  // and unused bytes at zero.
  std::memset(p, 0, sizeof out->bytes);
  // Speeds are floats, counts are 32-bit and the byte totals are 64-bit; each width must match the
  // layout behind its offset constant.
  orvo::EncodeFloatLE(p + kVaHttpDownloadSpeed, body.http_download_speed());
  orvo::EncodeFixed32LE(p + kVaHttpAcceleratorCount, body.http_accelerator_count());
  orvo::EncodeFloatLE(p + kVaP2pDownloadSpeed, body.p2p_download_speed());
  orvo::EncodeFloatLE(p + kVaP2pUploadSpeed, body.p2p_upload_speed());
  orvo::EncodeFixed32LE(p + kVaP2pDownloadCount, body.p2p_download_count());
  orvo::EncodeFixed32LE(p + kVaP2pUploadCount, body.p2p_upload_count());
  orvo::EncodeFixed32LE(p + kVaP2pBackupCount, body.p2p_backup_count());
  orvo::EncodeFixed64LE(p + kVaTotalFilelength, body.total_filelength());
  orvo::EncodeFixed64LE(p + kVaTotalDownloaded, body.total_downloaded());
  orvo::EncodeFixed64LE(p + kVaTotalNotDownloaded, body.total_not_download_filelength());
}

void FillBalloonHintInfo(const ORVO::ORVO_BALLOONHINT& body, BalloonHintInfo* out) {
  std::memset(out->bytes, 0, sizeof out->bytes);
  // Title and content each get kRecordTextUnits units and are cut and terminated inside their own
  // field.
  PutWideText(out->bytes + kBalloonTitle, kRecordTextUnits, GbkToWide(body.title()));
  PutWideText(out->bytes + kBalloonContent, kRecordTextUnits, GbkToWide(body.content()));
}

void FillAutoUpdateInfo(const ORVO::ORVO_AUTO_UPDATE_STATUS& body, AutoUpdateInfo* out) {
  std::memset(out->bytes, 0, sizeof out->bytes);
  // The mandatory flag takes a single byte holding 1 or 0.
  out->bytes[kAutoUpdateMandatory] = body.mandatory() ? 1 : 0;
  PutWideText(out->bytes + kAutoUpdateVersion, kRecordTextUnits, GbkToWide(body.version()));
  PutWideText(out->bytes + kAutoUpdateDescription, kRecordTextUnits, GbkToWide(body.description()));
  PutWideText(out->bytes + kAutoUpdateExe, kRecordTextUnits, GbkToWide(body.exe()));
}

void FillPopupUrl(const ORVO::ORVO_POPUP_WINDOW& body, PopupUrl* out) {
  // The shell reads the url as char16_t; its units are native, which on our targets is LE.
  uint8_t bytes[sizeof out->units] = {};
  // The url is cut to 1023 units and terminated in a zeroed byte image of the array's size; the
  // copy then fills every unit, including the zeros after the terminator.
  PutWideText(bytes, kRecordTextUnits, GbkToWide(body.url()));
  std::memcpy(out->units, bytes, sizeof bytes);
}

}  // namespace SESSION
