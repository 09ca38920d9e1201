/*
 * Checks how the session turns parsed protocol messages into the fixed byte records handed to the
 * shell, and how GBK text becomes UTF-16. Each record is first filled with 0xAA so any byte a fill
 * function leaves unwritten shows up. Text fields are read back as little-endian UTF-16 with
 * TextAt. A hand-built datagram of the largest size goes through ParseBody to confirm that the
 * longest possible text still fits its field.
 */
#include "shell_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "datagram.h"
#include "test_util.h"

namespace {

using namespace bridge_test;

// Reads little-endian UTF-16 units until a zero unit; for example, bytes 'T',0,'i',0,0,0 give
// u"Ti". A field with no zero among its units fails the test.
std::u16string TextAt(const unsigned char* field, size_t units = kRecordTextUnits) {
  std::u16string s;
  for (size_t i = 0; i < units; ++i) {
    char16_t u = char16_t(field[2 * i] | (field[2 * i + 1] << 8));
    if (u == 0) return s;
    s.push_back(u);
  }
  ADD_FAILURE() << "text not terminated inside its field";
  return s;
}

// Takes ints so that byte values above 0x7F can be listed without casts; each is narrowed to char.
std::string Gbk(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

TEST(ShellRecords, VaStatusByteForByte) {
  ORVO::ORVO_VA_STATUS s;
  s.set_http_download_speed(1.5f);
  s.set_http_accelerator_count(7);
  s.set_p2p_download_speed(2.25f);
  s.set_p2p_upload_speed(-3.5f);
  s.set_p2p_download_count(11);
  s.set_p2p_upload_count(12);
  s.set_p2p_backup_count(13);
  s.set_total_filelength((1ull << 40) + 1);
  s.set_total_downloaded((1ull << 63) + 3);
  s.set_total_not_download_filelength(0x0102030405060708ull);
  VaStatusInfo info;
  std::memset(&info, 0xAA, sizeof info);
  SESSION::FillVaStatusInfo(s, &info);
  // The expected image is fixed byte for byte, 64-bit fields included; the size is asserted first
  // so that memcmp never reads past either buffer.
  auto expected = FromHex(
      "0000c03f 07000000 00001040 000060c0 0b000000 0c000000 0d000000"
      "0100000000010000 0300000000000080 0807060504030201");
  ASSERT_EQ(expected.size(), sizeof info.bytes);
  EXPECT_EQ(0, std::memcmp(expected.data(), info.bytes, sizeof info.bytes));
}

TEST(ShellRecords, BalloonHintFields) {
  ORVO::ORVO_BALLOONHINT b;
  b.set_title("Tip");
  b.set_content(std::string(1500, 'c'));  // longer than a field
  BalloonHintInfo info;
  std::memset(&info, 0xAA, sizeof info);
  SESSION::FillBalloonHintInfo(b, &info);
  // The check below assumes the title field starts at byte 0 and spans 2048 bytes; "Tip" and its
  // terminator fill bytes 0 to 7.
  EXPECT_EQ(TextAt(info.bytes + kBalloonTitle), u"Tip");
  // 1500 characters are cut to 1023 units, which leaves the field's last unit for the terminator.
  EXPECT_EQ(TextAt(info.bytes + kBalloonContent), std::u16string(1023, u'c'));
  // The rest of the title field is zero, not left over.
  for (size_t i = 8; i < 2048; ++i) ASSERT_EQ(info.bytes[i], 0) << i;
}

TEST(ShellRecords, AutoUpdateFieldsAtOddOffsets) {
  ORVO::ORVO_AUTO_UPDATE_STATUS u;
  u.set_mandatory(true);
  u.set_version(std::string(2000, '9'));
  u.set_description("d");
  u.set_exe("/tmp/setup.exe");
  AutoUpdateInfo info;
  std::memset(&info, 0xAA, sizeof info);
  SESSION::FillAutoUpdateInfo(u, &info);
  EXPECT_EQ(info.bytes[kAutoUpdateMandatory], 1);
  // 2000 characters are cut to 1023 units as well, so the version's terminator sits directly
  // before the description field.
  EXPECT_EQ(TextAt(info.bytes + kAutoUpdateVersion), std::u16string(1023, u'9'));
  EXPECT_EQ(info.bytes[kAutoUpdateDescription - 2], 0);  // the version's terminator
  EXPECT_EQ(info.bytes[kAutoUpdateDescription - 1], 0);
  EXPECT_EQ(TextAt(info.bytes + kAutoUpdateDescription), u"d");
  EXPECT_EQ(TextAt(info.bytes + kAutoUpdateExe), u"/tmp/setup.exe");
  // Rewriting with false checks that the mandatory byte is overwritten each time, not only set.
  u.set_mandatory(false);
  SESSION::FillAutoUpdateInfo(u, &info);
  EXPECT_EQ(info.bytes[kAutoUpdateMandatory], 0);
}

TEST(ShellRecords, PopupUrl) {
  ORVO::ORVO_POPUP_WINDOW p;
  p.set_url("http://127.0.0.1/a?b=c&d");
  SESSION::PopupUrl url;
  SESSION::FillPopupUrl(p, &url);
  // url.units is NUL-terminated, so the u16string stops at the terminator; the query punctuation
  // must pass through unchanged.
  EXPECT_EQ(std::u16string(url.units), u"http://127.0.0.1/a?b=c&d");
}

// Each invalid or cut sequence must become one U+FFFD. A lead byte followed by a byte that cannot
// trail it yields U+FFFD and keeps that byte. An embedded NUL is kept, so the input length, not a
// terminator, bounds the conversion.
TEST(ShellRecords, GbkTable) {
  struct Case {
    const char* note;
    std::string gbk;
    std::u16string wide;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "abc 123~", u"abc 123~"},
      {"two-byte characters", Gbk({0xC4, 0xE3, 0xBA, 0xC3}), u"\u4F60\u597D"},
      {"0x80 is the euro sign", Gbk({0x80}), u"\u20AC"},
      {"invalid byte", Gbk({'a', 0xFF, 'b'}), u"a\uFFFDb"},
      {"lead byte before an invalid trail", Gbk({0x81, 0x0A}), u"\uFFFD\n"},
      {"cut at the end", Gbk({'x', 0xC4}), u"x\uFFFD"},
      {"NUL kept", Gbk({'a', 0, 'b'}), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(SESSION::GbkToWide(c.gbk), c.wide);
  }
}

TEST(ShellRecords, LongestTextOfAFullDatagram) {
  // 15-byte header, tag, two-byte length, and 1006 bytes of text: 1024 bytes in all.
  std::string title;
  // Each pair is the same two bytes that the table above maps to U+4F60: 503 characters, 1006
  // bytes.
  for (int i = 0; i < 503; ++i) title += Gbk({0xC4, 0xE3});
  std::string d = Header(kVaId, ORVO::header::ORVO_BALLOONHINT, 1) + FieldBytes(1, title);
  ASSERT_EQ(d.size(), 1024u);
  ORVO::ORVO_BALLOONHINT b;
  SESSION::ParseBody(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &b);
  BalloonHintInfo info;
  SESSION::FillBalloonHintInfo(b, &info);
  EXPECT_EQ(TextAt(info.bytes + kBalloonTitle), std::u16string(503, u'\u4F60'));
  EXPECT_EQ(TextAt(info.bytes + kBalloonContent), u"");

  // All invalid: one unit per byte, still inside the field.
  std::string bad(1006, char(0xFF));
  // Field 2 is the content: 1006 invalid bytes must give 1006 replacement units, still under the
  // 1023-unit limit.
  d = Header(kVaId, ORVO::header::ORVO_BALLOONHINT, 1) + FieldBytes(2, bad);
  SESSION::ParseBody(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &b);
  SESSION::FillBalloonHintInfo(b, &info);
  EXPECT_EQ(TextAt(info.bytes + kBalloonContent), std::u16string(1006, u'\uFFFD'));
}

}  // namespace
