/*
 * Turns a filled runtime record into the text pages of "query_state". Each field is read from the
 * record at its own offset and width, printed as a signed decimal, and wrapped as an XML element
 * or an HTML table row. The segment bitmap follows as "1"/"0" digits joined by "-". Both formats
 * walk kFields, so a field added there shows in both pages. The XML page prints the two version
 * fields as separate u16 values, while the HTML page prints them as one hex word.
 */
#include "net/runtime_info.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace livepeer {
namespace {

// A module's storage lists at most 100 segments; a count far beyond that is not a real one and
// must not make the page grow without bound.
constexpr uint32_t kMaxListedSegments = 1024;

// How many bytes value_text reads at a field's offset; it must match the field's size in the
// record, or bytes of the next field are read along with it.
enum class width { u16, u32, u64 };

struct page_field {
  const char* name;
  size_t offset;
  width w;
};

// The fields between the version fields and the bitmap, in page order (not record order).
constexpr page_field kFields[] = {
    {"online_users", runtime_info::kOnlineUsers, width::u32},
    {"local_peers", runtime_info::kLocalPeers, width::u32},
    {"active_peers", runtime_info::kActivePeers, width::u32},
    {"lan_peers", runtime_info::kLanPeers, width::u32},
    {"all_finished_files", runtime_info::kAllFinishedFiles, width::u32},
    {"http_finished_files", runtime_info::kHttpFinishedFiles, width::u32},
    {"p2p_finished_files", runtime_info::kP2pFinishedFiles, width::u32},
    {"un_down_files", runtime_info::kUnDownFiles, width::u32},
    {"http_down_size", runtime_info::kHttpDownSize, width::u64},
    {"p2p_down_size", runtime_info::kP2pDownSize, width::u64},
    {"p2p_up_size", runtime_info::kP2pUpSize, width::u64},
    {"max_http_bw", runtime_info::kMaxHttpBw, width::u32},
    {"curr_http_bw", runtime_info::kCurrHttpBw, width::u32},
    {"max_p2p_down_bw", runtime_info::kMaxP2pDownBw, width::u32},
    {"max_p2p_up_bw", runtime_info::kMaxP2pUpBw, width::u32},
    {"curr_p2p_down_bw", runtime_info::kCurrP2pDownBw, width::u32},
    {"curr_p2p_up_bw", runtime_info::kCurrP2pUpBw, width::u32},
    {"curr_http_task", runtime_info::kCurrHttpTask, width::u32},
    {"curr_peer_task", runtime_info::kCurrPeerTask, width::u32},
    {"start_times", runtime_info::kStartTimes, width::u32},
    {"play_times", runtime_info::kPlayTimes, width::u32},
    {"play_buffer_times", runtime_info::kPlayBufferTimes, width::u32},
    {"play_stop_times", runtime_info::kPlayStopTimes, width::u32},
};

// Values print signed, as the pages always did: a u32 above 2^31 comes out negative.
std::string value_text(const runtime_info& r, size_t offset, width w) {
  char buf[32];
  switch (w) {
    case width::u16:
      snprintf(buf, sizeof buf, "%d", int(r.get16(offset)));
      break;
    case width::u32:
      // For example 0xFFFFFFFF prints as "-1", while a u16 always fits an int and never prints
      // negative.
      snprintf(buf, sizeof buf, "%d", int32_t(r.get32(offset)));
      break;
    case width::u64:
      snprintf(buf, sizeof buf, "%" PRId64, int64_t(r.get64(offset)));
      break;
  }
  return buf;
}

void xml_line(std::string& page, const char* name, const std::string& value) {
  page.append("<").append(name).append(">").append(value).append("</").append(name).append(">\n");
}

void html_row(std::string& page, const char* name, const std::string& value) {
  page.append("<tr><td>").append(name).append("</td><td>").append(value).append("</td></tr>");
}

}  // namespace

void runtime_info::clear() { std::memset(bytes, 0, sizeof bytes); }

std::string runtime_bitmap_text(uint32_t bitmap, uint32_t count) {
  // Segment i reads bit i % 32, so past 32 segments the bits repeat: with count 40, segment 33
  // prints bit 1. For example, bitmap 5 (binary 101) with count 3 gives "1-0-1", and count 0 gives
  // an empty string.
  if (count > kMaxListedSegments) count = kMaxListedSegments;
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    if (i) text += '-';
    text += (bitmap >> (i % 32)) & 1 ? '1' : '0';
  }
  return text;
}

std::string format_runtime_page(const runtime_output& out, runtime_page_format format) {
  const runtime_info& r = *out.record;
  const std::string bitmap = runtime_bitmap_text(out.bitmap, out.count);
  std::string page;
  if (format == runtime_page_format::html) {
    char word[16];
    // The little-endian u32 at this offset holds runtime_info_version in its low half and
    // core_version in its high half, so version 3 with core version 0x0102 prints "0x1020003".
    snprintf(word, sizeof word, "0x%X", unsigned(r.get32(runtime_info::kRuntimeInfoVersion)));
    page = "<html><head><title></title></head><body>\n<table>";
    html_row(page, "runtime_info_version", word);
    for (const page_field& f : kFields) {
      page += '\n';
      html_row(page, f.name, value_text(r, f.offset, f.w));
    }
    page += '\n';
    html_row(page, "bitmap", bitmap);
    page += "</table>\n</body></html>";
    return page;
  }
  // The XML page gives each version field its own decimal line and names the bitmap "bit_map",
  // where the HTML page says "bitmap".
  page = "<?xml version=\"1.0\"?>\n<runtime_info>\n";
  xml_line(page, "runtime_info_version", value_text(r, runtime_info::kRuntimeInfoVersion, width::u16));
  xml_line(page, "core_version", value_text(r, runtime_info::kCoreVersion, width::u16));
  for (const page_field& f : kFields) xml_line(page, f.name, value_text(r, f.offset, f.w));
  xml_line(page, "bit_map", bitmap);
  page += "</runtime_info>\n";
  return page;
}

}  // namespace livepeer
