/*
 * Fetches the tracker list once on a worker thread and publishes it under the object's lock.
 * start() checks and spawns the thread under the lock, fetch() runs the HTTP exchange and parses
 * the body without holding it, then takes the lock only to store the table and set ready_.
 * use_table() can publish a table directly, and table() hides the count until ready_ is set.
 */
#include "index/tracker_policy.h"

#include <arpa/inet.h>

#include "index/decimal_text.h"
#include "platform/log.h"
#include "platform/text.h"

bool parse_tracker_body(std::string_view body, tracker_table& out) {
  static const std::string kMarker = "id=\"ovdata\"";
  const std::string text = platform::ascii_lower(body);
  size_t marker = text.find(kMarker);
  if (marker == std::string::npos) return false;
  size_t count_at = text.find("count=", marker + kMarker.size());
  if (count_at == std::string::npos) return false;
  // 6 is the length of "count=", so the decimal is read just past it; "||trackers=" is searched
  // only after that point.
  uint64_t announced = decimal_at(text, count_at + 6);
  size_t list = text.find("||trackers=", count_at + 6);
  if (list == std::string::npos) return false;

  tracker_table table;
  // A count of 100 becomes 64. The count is not lowered when the loop below stops early, so unread
  // entries keep their zero defaults.
  table.count = uint8_t(announced > tracker_table::kMaxTrackers ? tracker_table::kMaxTrackers
                                                                : announced);
  // 11 is the length of "||trackers=".
  size_t at = list + 11;
  for (int i = 0; i < table.count; ++i) {
    size_t first = text.find(':', at);
    if (first == std::string::npos) break;
    size_t second = text.find(':', first + 1);
    if (second == std::string::npos) break;
    size_t end = text.find(';', second + 1);
    if (end == std::string::npos) break;
    table.entries[i].group = uint8_t(decimal_at(text, at));
    // The address and port arrive as host-order decimals and are stored in network order.
    table.entries[i].ip = htonl(uint32_t(decimal_at(text, first + 1)));
    table.entries[i].port = htons(uint16_t(decimal_at(text, second + 1)));
    at = end + 1;
  }
  out = table;
  return true;
}

tracker_policy::~tracker_policy() {
  // abort() ends the blocked connect or receive on the worker thread, so the join below returns
  // instead of waiting out the time-out.
  abort();
  if (thread_.joinable()) thread_.join();
}

void tracker_policy::start(const std::string& index_server) {
  guard g(this);
  // A second call, or a table already given through use_table, starts nothing.
  if (thread_.joinable() || table_.count != 0) return;
  set_address(index_server + "/GetTrackerList.aspx");
  thread_ = std::thread([this] { fetch(); });
}

bool tracker_policy::ready() {
  guard g(this);
  return ready_;
}

tracker_table tracker_policy::table() {
  guard g(this);
  tracker_table t = table_;
  // Callers see no entries until a table is published.
  if (!ready_) t.count = 0;
  return t;
}

void tracker_policy::use_table(const tracker_table& table) {
  guard g(this);
  table_ = table;
  ready_ = true;
}

bool tracker_policy::send_request() {
  return send_text("GET " + path() + " HTTP/1.1\r\nAccept: */*\r\n" + kUserAgent +
                   "Host: " + host() + "\r\nConnection: close\r\n\r\n");
}

void tracker_policy::fetch() {
  std::string body;
  bool ok = run() && collect_body(body);
  // The socket is closed before parsing. On failure ready_ stays false and the table keeps what it
  // had.
  close_socket();
  tracker_table parsed;
  if (!ok || !parse_tracker_body(body, parsed)) {
    platform::debug_printf("index: no tracker list from %s\n", address().c_str());
    return;
  }
  guard g(this);
  table_ = parsed;
  ready_ = true;
}
