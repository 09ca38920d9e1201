// The runtime record's byte layout and the two runtime pages.
#include "net/runtime_info.h"

#include <string>

#include <gtest/gtest.h>

namespace livepeer {
namespace {

// Every printed field holds a value of its own (its offset, mostly), so that a field read from
// the wrong place or printed in the wrong row shows.
runtime_info filled_record() {
  runtime_info r;
  // The background pattern gives neighbouring bytes different values, so a page that reads bytes
  // no setter wrote, or a setter that misses some of its bytes, shows in the output.
  for (size_t i = 0; i < runtime_info::kSize; ++i) r.bytes[i] = uint8_t(0xA5 ^ i);  // also the unprinted bytes
  // Version and core version are the two 16-bit halves of one 32-bit word at offset 94; the HTML
  // page prints that word as 0x150003.
  r.set_runtime_info_version(3);
  r.set_core_version(21);
  // first_answer_tick is set but shows on neither golden page; its value only keeps the fields
  // around it distinct.
  r.set_first_answer_tick(98);
  r.set_start_times(102);
  r.set_play_times(106);
  r.set_local_peers(110);
  r.set_online_users(114);
  r.set_active_peers(118);
  r.set_lan_peers(122);
  r.set_all_finished_files(126);
  r.set_http_finished_files(130);
  r.set_p2p_finished_files(134);
  r.set_un_down_files(138);
  // A high word of 1 checks that 64-bit fields print whole: 2^32 + 142 = 4294967438. These fields
  // take 8 bytes each, so the offsets step by 8 from 142 to 166.
  r.set_p2p_up_size((uint64_t(1) << 32) + 142);
  r.set_p2p_down_size(150);
  r.set_http_down_size(158);
  r.set_max_http_bw(166);
  r.set_max_p2p_down_bw(170);
  r.set_max_p2p_up_bw(174);
  // The top bit set checks that this field prints signed: 2147483648 + 178 read as int32 is
  // -2147483470.
  r.set_curr_http_bw(0x80000000u + 178);
  r.set_curr_p2p_down_bw(182);
  r.set_curr_p2p_up_bw(186);
  r.set_curr_http_task(190);
  r.set_curr_peer_task(194);
  r.set_play_buffer_times(198);
  r.set_play_stop_times(202);
  return r;
}

TEST(RuntimeRecord, FieldsAreLittleEndianAtTheirOffsets) {
  runtime_info r;
  // clear() zeroes the record, so only the fields set below are nonzero.
  r.clear();
  r.set_runtime_info_version(3);
  r.set_core_version(21);
  // 21 << 16 | 3 = 0x150003, so the core version is the upper 16 bits of the word.
  EXPECT_EQ(r.get32(runtime_info::kRuntimeInfoVersion), 0x150003u);
  EXPECT_EQ(r.bytes[94], 3);
  EXPECT_EQ(r.bytes[96], 21);
  // Distinct bytes show the order: least significant byte first, at offset 142.
  r.set_p2p_up_size(0x0102030405060708ull);
  const uint8_t want[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.bytes[142 + i], want[i]);
  // Only the two end bytes of the 4-byte field at 202-205 are checked.
  r.set_play_stop_times(0xDDCCBBAA);
  EXPECT_EQ(r.bytes[202], 0xAA);
  EXPECT_EQ(r.bytes[205], 0xDD);
}

TEST(RuntimePage, XmlGolden) {
  runtime_info r = filled_record();
  runtime_output out;
  out.record = &r;
  // Bit i belongs to segment i, lowest first, so 0x5 over 3 segments reads 1-0-1.
  out.bitmap = 0x5;
  out.count = 3;
  // XML rows follow their own order, not offset order: online_users comes before local_peers, and
  // http_down_size before p2p_down_size.
  EXPECT_EQ(format_runtime_page(out, runtime_page_format::xml),
            "<?xml version=\"1.0\"?>\n"
            "<runtime_info>\n"
            "<runtime_info_version>3</runtime_info_version>\n"
            "<core_version>21</core_version>\n"
            "<online_users>114</online_users>\n"
            "<local_peers>110</local_peers>\n"
            "<active_peers>118</active_peers>\n"
            "<lan_peers>122</lan_peers>\n"
            "<all_finished_files>126</all_finished_files>\n"
            "<http_finished_files>130</http_finished_files>\n"
            "<p2p_finished_files>134</p2p_finished_files>\n"
            "<un_down_files>138</un_down_files>\n"
            "<http_down_size>158</http_down_size>\n"
            "<p2p_down_size>150</p2p_down_size>\n"
            "<p2p_up_size>4294967438</p2p_up_size>\n"
            "<max_http_bw>166</max_http_bw>\n"
            "<curr_http_bw>-2147483470</curr_http_bw>\n"
            "<max_p2p_down_bw>170</max_p2p_down_bw>\n"
            "<max_p2p_up_bw>174</max_p2p_up_bw>\n"
            "<curr_p2p_down_bw>182</curr_p2p_down_bw>\n"
            "<curr_p2p_up_bw>186</curr_p2p_up_bw>\n"
            "<curr_http_task>190</curr_http_task>\n"
            "<curr_peer_task>194</curr_peer_task>\n"
            "<start_times>102</start_times>\n"
            "<play_times>106</play_times>\n"
            "<play_buffer_times>198</play_buffer_times>\n"
            "<play_stop_times>202</play_stop_times>\n"
            "<bit_map>1-0-1</bit_map>\n"
            "</runtime_info>\n");
}

TEST(RuntimePage, HtmlGolden) {
  runtime_info r = filled_record();
  runtime_output out;
  out.record = &r;
  out.bitmap = 0x5;
  out.count = 3;
  // The HTML page has no core_version row and shows the combined version word in hex instead.
  EXPECT_EQ(format_runtime_page(out, runtime_page_format::html),
            "<html><head><title></title></head><body>\n<table>"
            "<tr><td>runtime_info_version</td><td>0x150003</td></tr>\n"
            "<tr><td>online_users</td><td>114</td></tr>\n"
            "<tr><td>local_peers</td><td>110</td></tr>\n"
            "<tr><td>active_peers</td><td>118</td></tr>\n"
            "<tr><td>lan_peers</td><td>122</td></tr>\n"
            "<tr><td>all_finished_files</td><td>126</td></tr>\n"
            "<tr><td>http_finished_files</td><td>130</td></tr>\n"
            "<tr><td>p2p_finished_files</td><td>134</td></tr>\n"
            "<tr><td>un_down_files</td><td>138</td></tr>\n"
            "<tr><td>http_down_size</td><td>158</td></tr>\n"
            "<tr><td>p2p_down_size</td><td>150</td></tr>\n"
            "<tr><td>p2p_up_size</td><td>4294967438</td></tr>\n"
            "<tr><td>max_http_bw</td><td>166</td></tr>\n"
            "<tr><td>curr_http_bw</td><td>-2147483470</td></tr>\n"
            "<tr><td>max_p2p_down_bw</td><td>170</td></tr>\n"
            "<tr><td>max_p2p_up_bw</td><td>174</td></tr>\n"
            "<tr><td>curr_p2p_down_bw</td><td>182</td></tr>\n"
            "<tr><td>curr_p2p_up_bw</td><td>186</td></tr>\n"
            "<tr><td>curr_http_task</td><td>190</td></tr>\n"
            "<tr><td>curr_peer_task</td><td>194</td></tr>\n"
            "<tr><td>start_times</td><td>102</td></tr>\n"
            "<tr><td>play_times</td><td>106</td></tr>\n"
            "<tr><td>play_buffer_times</td><td>198</td></tr>\n"
            "<tr><td>play_stop_times</td><td>202</td></tr>\n"
            "<tr><td>bitmap</td><td>1-0-1</td></tr></table>\n</body></html>");
}

TEST(RuntimePage, ZeroRecordPages) {
  runtime_info r;
  r.clear();
  runtime_output out;
  out.record = &r;
  // With only the record set, the zero values print as 0 and the bitmap element comes out empty.
  const std::string xml = format_runtime_page(out, runtime_page_format::xml);
  EXPECT_NE(xml.find("<runtime_info_version>0</runtime_info_version>\n<core_version>0</core_version>\n"),
            std::string::npos);
  EXPECT_NE(xml.find("<bit_map></bit_map>\n</runtime_info>\n"), std::string::npos);
  const std::string html = format_runtime_page(out, runtime_page_format::html);
  // rfind from position 0 is a prefix test: the page must begin with this text, and the zero
  // version word shows as 0x0.
  EXPECT_EQ(html.rfind("<html><head><title></title></head><body>\n<table><tr><td>runtime_info_version</td><td>0x0</td></tr>\n", 0),
            0u);
  EXPECT_NE(html.find("<tr><td>bitmap</td><td></td></tr></table>"), std::string::npos);
}

TEST(RuntimePage, BitmapText) {
  struct Case {
    uint32_t bitmap, count;
    std::string want;
  } cases[] = {
      {0xFFFFFFFF, 0, ""},
      {0x1, 1, "1"},
      {0x2, 1, "0"},
      {0x6, 3, "0-1-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_bitmap_text(c.bitmap, c.count), c.want) << c.count;
  // Segment 32 shows the bit of segment 0.
  std::string want33 = "1";
  // want33 spells segments 0-31 straight from the bits: 1 for bit 0, 0 for bits 1-30 and 1 for bit
  // 31.
  for (int i = 1; i < 32; ++i) want33 += i == 31 ? "-1" : "-0";
  EXPECT_EQ(runtime_bitmap_text(0x80000001, 33), want33 + "-1");
  // With bit 0 clear, both segment 0 and segment 32 turn to 0, while bit 31 still gives 1.
  EXPECT_EQ(runtime_bitmap_text(0x80000000, 33), std::string(want33).replace(0, 1, "0") + "-0");
}

}  // namespace
}  // namespace livepeer
