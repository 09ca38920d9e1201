// The index-server client against index_server.py: the tracker list, resource records, the post,
// the alternate addresses, and the exact bytes of each request.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <cstring>
#include <thread>

#include "index/add_resource.h"
#include "base/engine_globals.h"
#include "index/indexserver.h"
#include "index/resource_policy.h"
#include "servers.h"
#include "index/tracker_policy.h"

namespace core_testing {
namespace {

// The User-Agent line every index request carries; TheExactRequests compares raw request heads
// against it.
const char kAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1)\r\n";
// A resource id of 32 hex characters, placed in record bodies and expected back from lookups as
// hex.
const char kRid[] = "00112233445566778899aabbccddeeff";

// Polls done every 10 ms and returns false once the deadline passes without it becoming true.
template <class F>
bool wait_until(F done, int timeout_ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Points the engine's index-server host at the fixture and keeps the other hosts as they are, so
// each client made afterwards sends there.
void use_index(const index_fixture& index) {
  outside_hosts hosts = current_hosts();
  hosts.index_server = index.base();
  set_hosts(hosts);
}

// Wraps a body in the fixture's JSON answer object. extra is spliced in before the closing brace
// to add fields such as "split" or "no_length".
std::string answer(const std::string& body, const std::string& extra = "") {
  return "{\"body\":" + json_quote(body) + extra + "}";
}

// count runs of 32 characters of c: the hex text of count digests.
std::string digits(int count, char c) { return std::string(size_t(count) * 32, c); }

// Turns an address held in network order into dotted text for comparison.
std::string ip_text(uint32_t network_order) {
  in_addr a{network_order};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

// A tracker table from a running client, once it is ready (or not, after the request was
// answered and a moment passed).
tracker_table fetch_trackers(const std::string& body, bool* ready, int* requests) {
  index_fixture index("{\"trackers\":" + answer(body) + "}");
  use_index(index);
  indexserver client;
  client.start_tracker();
  // If the table is not ready within 1.5 s, another 300 ms passes so that a late answer would
  // still show before readiness is read.
  if (!wait_until([&] { return client.trackers_ready(); }, 1500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  *ready = client.trackers_ready();
  *requests = count_lines(index.server.log, "GetTrackerList");
  return client.trackers();
}

TEST(IndexServer, TrackerLists) {
  std::string seventy;
  // Entry i has group i, address i + 1 and port 80, so entry 63 has address 64.
  for (int i = 0; i < 70; ++i) seventy += std::to_string(i) + ":" + std::to_string(i + 1) + ":80;";
  const struct {
    const char* name;
    std::string body;
    bool ready;
    int count;
  } cases[] = {
      {"two", "<HTML><DIV ID=\"ovdata\">count=2||trackers=1:16909060:8000;7:3232235777:9000;</div>",
       true, 2},
      {"seventy", "<div id=\"ovdata\">count=70||trackers=" + seventy + "</div>", true, 64},
      {"three of two", "<div id=\"ovdata\">count=3||trackers=1:16909060:8000;2:1:2;</div>", true, 3},
      {"three hundred", "<div id=\"ovdata\">count=300||trackers=1:16909060:8000;</div>", true, 64},
      {"no marker", "<div>count=2||trackers=1:16909060:8000;2:1:2;</div>", false, 0},
  };
  for (const auto& c : cases) {
    bool ready = false;
    int requests = 0;
    // Rows show that the table's count comes from "count=" capped at 64, not from the entries
    // listed. "three of two" counts 3 with two entries. "three hundred" gives 64. Without the
    // ovdata marker the list is never ready.
    tracker_table t = fetch_trackers(c.body, &ready, &requests);
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(t.count, c.count) << c.name;
    EXPECT_EQ(requests, 1) << c.name;  // never retried
    if (std::string(c.name) == "two") {
      EXPECT_EQ(t.entries[0].group, 1);
      // The decimal address in the body is stored in network order, as ip_text and ntohs read it
      // back.
      EXPECT_EQ(ip_text(t.entries[0].ip), "1.2.3.4");
      EXPECT_EQ(ntohs(t.entries[0].port), 8000);
      EXPECT_EQ(t.entries[1].group, 7);
      EXPECT_EQ(ip_text(t.entries[1].ip), "192.168.1.1");
      EXPECT_EQ(ntohs(t.entries[1].port), 9000);
    }
    if (std::string(c.name) == "seventy") {
      EXPECT_EQ(t.entries[63].group, 63);
      EXPECT_EQ(ntohl(t.entries[63].ip), 64u);
    }
    if (std::string(c.name) == "three of two") {
      EXPECT_EQ(ntohl(t.entries[1].ip), 1u);
      // The third slot, past the listed entries, is counted but left all zero.
      EXPECT_EQ(t.entries[2].ip, 0u);
      EXPECT_EQ(t.entries[2].port, 0);
      EXPECT_EQ(t.entries[2].group, 0);
    }
  }
}

// What index_lookup hands back: the unknown flag, the resource id and its digests.
struct lookup_result {
  uint8_t unknown = 0;
  rid id;
  digest_block digests;
};

// Looks the address up until the client has an answer (rid or unknown), or until the request was
// answered and a moment passed.
lookup_result look_up(indexserver& client, const std::string& address, const index_fixture& index) {
  lookup_result r;
  auto answered = [&] {
    // The lookup counts as answered once the server says unknown or an id is filled in.
    r.id.bytes[0] = 0xee;  // cleared by every lookup
    r.unknown = client.index_lookup(address, r.id, r.digests);
    return r.unknown || !r.id.empty();
  };
  // If the first call already has an answer, the server is not waited for. Otherwise the wait
  // lasts until the request is logged, then up to 700 ms for the answer.
  if (answered()) return r;
  wait_until([&] { return count_lines(index.server.log, "GetRidByUrl") > 0; });
  wait_until(answered, 700);
  return r;
}

// Digests are counted only in whole runs of 32 hex characters, so "65 characters" gives 2 and
// "0123" gives none. Upper-case names are accepted. A record missing flen, md5 or a full rid is
// unknown. Without the marker, or with "no_length", no id comes back and the lookup is not marked
// unknown either.
TEST(IndexServer, ResourceRecords) {
  const std::string record = "<div id=\"ovdata\">rid=" + std::string(kRid) + "||flen=25165824||md5=";
  std::string oversize_first = record + digits(100, 'a');
  const struct {
    const char* name;
    std::string answer;
    uint8_t unknown;
    bool has_rid;
    int digests;
  } cases[] = {
      {"known", answer(record + digits(3, 'c')), 0, true, 3},
      {"65 characters", answer(record + digits(2, 'd') + "e"), 0, true, 2},
      {"fewer than 32", answer(record + "0123"), 0, true, 0},
      {"upper case", answer("<DIV ID=\"OVDATA\">RID=" + std::string(kRid) + "||FLEN=5||MD5=" +
                            digits(1, 'F')),
       0, true, 1},
      {"not found", answer("<div id=\"ovdata\">Not Found</div>"), 1, false, 0},
      {"no flen", answer("<div id=\"ovdata\">rid=" + std::string(kRid) + "||md5=" + digits(1, 'a')),
       1, false, 0},
      {"no md5", answer("<div id=\"ovdata\">rid=" + std::string(kRid) + "||flen=5"), 1, false, 0},
      {"short rid", answer("<div id=\"ovdata\">rid=0123"), 1, false, 0},
      {"no marker", answer("rid=" + std::string(kRid) + "||flen=5||md5=" + digits(1, 'a')), 0,
       false, 0},
      {"over 8191", answer(oversize_first + digits(190, 'b'),
                           ",\"split\":" + std::to_string(oversize_first.size())),
       0, true, 100},
      {"no length", answer(record + digits(3, 'c'), ",\"no_length\":true"), 0, false, 0},
  };
  for (const auto& c : cases) {
    // The answer's closing brace is cut off, so "match" joins the same object before it closes.
    index_fixture index("{\"resources\":[" + c.answer.substr(0, c.answer.size() - 1) +
                        ",\"match\":\"\"}]}");
    use_index(index);
    indexserver client;
    lookup_result r = look_up(client, "http://127.0.0.1/v/a/clip.flv", index);
    EXPECT_EQ(r.unknown, c.unknown) << c.name;
    EXPECT_EQ(!r.id.empty(), c.has_rid) << c.name;
    if (c.has_rid) {
      EXPECT_EQ(r.id.hex(), kRid) << c.name;
      EXPECT_EQ(r.digests.count, c.digests) << c.name;
    }
    // Each case costs exactly one GetRidByUrl request, whether or not an answer results.
    EXPECT_EQ(count_lines(index.server.log, "GetRidByUrl"), 1) << c.name;
    if (std::string(c.name) == "known") {
      // Each "cc" pair of hex characters gives the byte 0xcc.
      for (int i = 0; i < 3; ++i)
        for (int b = 0; b < 16; ++b) ASSERT_EQ(r.digests.digests[i][b], 0xcc);
    }
  }
}

// The body parser alone: what a record may not make it read.
TEST(IndexServer, ResourceBodiesStayInsideTheBody) {
  const std::string body = "<div id=\"ovdata\">rid=" + std::string(kRid) + "||flen=99||md5=" +
                           digits(200, '1');
  resource_record r;
  ASSERT_TRUE(parse_resource_body(body, r));
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.digests.count, 192);  // at most 192 digests
  EXPECT_EQ(r.file_length, 99u);
  // Every shorter prefix is parsed too. The results are not checked; each parse must only stay
  // within cut bytes.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    resource_record partial;
    parse_resource_body(std::string_view(body.data(), cut), partial);
  }
}

// The first fixture redirects to the target's port. Each logs one request, and their request lines
// must match.
TEST(IndexServer, ARedirectIsFollowedWithTheSameRequest) {
  const std::string record = "<div id=\"ovdata\">rid=" + std::string(kRid) + "||flen=5||md5=";
  index_fixture target("{\"resources\":[" + answer(record).substr(0, answer(record).size() - 1) +
                       ",\"match\":\"\"}]}");
  index_fixture first("{\"resources\":[{\"match\":\"\",\"redirect_port\":" +
                      std::to_string(target.server.port) + "}]}");
  use_index(first);
  indexserver client;
  lookup_result r = look_up(client, "http://127.0.0.1/v/a/clip.flv", first);
  EXPECT_EQ(r.id.hex(), kRid);
  auto one = read_lines(first.server.log);
  auto two = read_lines(target.server.log);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(json_field(one[0], "request"), json_field(two[0], "request"));
}

TEST(IndexServer, TheExactRequests) {
  index_fixture index(
      "{\"trackers\":" + answer("") + ",\"resources\":[{\"match\":\"\",\"body\":\"x\"}]," +
      "\"ns\":" + answer("") + "}");
  use_index(index);
  {
    indexserver client;
    client.start_tracker();
    ASSERT_TRUE(wait_until([&] { return count_lines(index.server.log, "GetTrackerList") == 1; }));

    // "//" after the scheme's collapse to "/"; bytes outside 0x21-0x7e are escaped.
    const std::string video = "http://127.0.0.1:8080//v//a b///clip.flv";
    rid id;
    digest_block digests;
    client.index_lookup(video, id, digests);
    ASSERT_TRUE(wait_until([&] { return count_lines(index.server.log, "GetRidByUrl") == 1; }));
    const std::string second = "http://127.0.0.1:8080/v/other.flv";
    client.index_lookup(second, id, digests);
    ASSERT_TRUE(wait_until([&] { return count_lines(index.server.log, "GetRidByUrl") == 2; }));

    std::string alternates[3];
    client.lookup_alternates(index.base() + "/ns?f=/v//a b///clip.flv", video, alternates[0],
                             alternates[1], alternates[2]);

    rid posted;
    for (int i = 0; i < 16; ++i) posted.bytes[i] = uint8_t(0xa0 + i);
    digest_block list;
    list.count = 2;
    std::memset(list.digests[0], 0x0f, 16);
    std::memset(list.digests[1], 0xf0, 16);
    client.post_add_resource(posted, list, 25165824, "http://127.0.0.1:8080/v/a/clip.flv");
    ASSERT_TRUE(wait_until([&] { return count_lines(index.server.log, "AddResource") == 1; }));

    std::map<std::string, std::vector<std::string>> raw;
    for (const auto& line : read_lines(index.server.log)) {
      std::string request = json_field(line, "request");
      // Requests are grouped by method and path up to the first "?", "&" or space. The search
      // starts at 5 to skip the space after "GET" or "POST".
      raw[request.substr(0, request.find_first_of("?& ", 5))].push_back(json_field(line, "raw"));
    }
    // Every GET head ends with these lines and closes the connection; the POST below asks for
    // Keep-Alive instead.
    const std::string head_end = std::string(kAgent) + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(raw["GET /GetTrackerList.aspx"].size(), 1u);
    EXPECT_EQ(raw["GET /GetTrackerList.aspx"][0],
              "GET /GetTrackerList.aspx HTTP/1.1\r\nAccept: */*\r\n" + head_end);
    ASSERT_EQ(raw["GET /GetRidByUrl.aspx"].size(), 2u);
    // Each resource request takes the next session number.
    const std::string& first = raw["GET /GetRidByUrl.aspx"][0];
    // The session number counts across the whole process, so earlier lookups shift it. Only its
    // start at 1 or above and the step of one between requests are checked.
    const int session = std::atoi(first.c_str() + first.find("sessionid=") + 10);
    EXPECT_GE(session, 1);
    // The video URL goes out with its doubled slashes collapsed and its space sent as %20.
    EXPECT_EQ(raw["GET /GetRidByUrl.aspx"][0],
              "GET /GetRidByUrl.aspx?sessionid=" + std::to_string(session) +
                  "&url=http://127.0.0.1:8080/v/a%20b/clip.flv HTTP/1.1\r\nAccept: */*\r\n" +
                  head_end);
    EXPECT_EQ(raw["GET /GetRidByUrl.aspx"][1],
              "GET /GetRidByUrl.aspx?sessionid=" + std::to_string(session + 1) +
                  "&url=http://127.0.0.1:8080/v/other.flv HTTP/1.1\r\nAccept: */*\r\n" + head_end);
    ASSERT_EQ(raw["GET /ns"].size(), 1u);
    // The ns request keeps the doubled slashes in both the f value and the video URL, and escapes
    // only the spaces.
    EXPECT_EQ(raw["GET /ns"][0],
              "GET /ns?f=/v//a%20b///clip.flv&url=http://127.0.0.1:8080//v//a%20b///clip.flv "
              "HTTP/1.1\r\nAccept: */*\r\n" +
                  head_end);
    // The posted body holds the id and the digests as lowercase hex, the file length, scnt=1 and
    // the URL. The trailing CRLF CRLF is counted in Content-Length.
    const std::string body =
        "<div id=\"ovdata_in\">rid=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf||flen=25165824||md5="
        "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0ff0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0||scnt=1||url="
        "http://127.0.0.1:8080/v/a/clip.flv</div>\r\n\r\n";
    ASSERT_EQ(raw["POST /AddResource.aspx"].size(), 1u);
    EXPECT_EQ(raw["POST /AddResource.aspx"][0],
              "POST /AddResource.aspx HTTP/1.1\r\nAccept: */*\r\n" + std::string(kAgent) +
                  "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: Keep-Alive\r\n\r\n" + body);
  }
}

// The session number is the process's count of resource requests, from 1.
TEST(IndexServerDeathTest, TheFirstSessionIsOne) {
  // The threadsafe style runs the check in a fresh child process, so the counter starts at 1
  // there; the child exits 0 only if the first two numbers are 1 and 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(next_session_number() == 1 && next_session_number() == 2 ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

// Before any index_lookup of the video, no ns request is sent and all three outputs are cleared to
// empty.
TEST(IndexServer, AlternatesComeOnlyForALookedUpVideo) {
  index_fixture index("{\"resources\":[{\"match\":\"\",\"body\":\"x\"}],\"ns\":" +
                      answer("http://a/1.FLV\nHTTP://B/2.flv\n\nhttp://c/4.flv\n") + "}");
  use_index(index);
  indexserver client;
  const std::string video = "http://127.0.0.1/v/a/clip.flv";
  std::string a, b, c;
  a = b = c = "stale";
  client.lookup_alternates(index.base() + "/ns?f=/v/a/clip.flv", video, a, b, c);
  EXPECT_EQ(a + b + c, "");
  EXPECT_EQ(count_lines(index.server.log, "/ns?"), 0);

  rid id;
  digest_block digests;
  client.index_lookup(video, id, digests);
  client.lookup_alternates(index.base() + "/ns?f=/v/a/clip.flv", video, a, b, c);
  // Taken lines are lowercased whole. Reading ends at the empty line, so the fourth line never
  // reaches the third slot.
  EXPECT_EQ(a, "http://a/1.flv");
  EXPECT_EQ(b, "http://b/2.flv");
  EXPECT_EQ(c, "");  // an empty line is not taken
  EXPECT_EQ(count_lines(index.server.log, "/ns?"), 1);

  std::string lines[3];
  split_alternates("one\r\ntwo", lines);  // a CR stays; a line without its "\n" is not taken
  EXPECT_EQ(lines[0], "one\r");
  // "two" has no "\n" after it, so the second slot stays empty.
  EXPECT_EQ(lines[1], "");
}

// The fixture stalls all three kinds of request. Each call must return within 500 ms, and
// destroying the client with them in flight must take under 1 s.
TEST(IndexServer, DestructionEndsStalledRequestsPromptly) {
  index_fixture index(
      "{\"trackers\":{\"stall\":true},\"resources\":[{\"match\":\"\",\"stall\":true}],"
      "\"add\":{\"stall\":true}}");
  use_index(index);
  auto start = std::chrono::steady_clock::now();
  {
    indexserver client;
    client.start_tracker();
    rid id;
    digest_block digests;
    client.index_lookup("http://127.0.0.1/v/a/clip.flv", id, digests);
    client.post_add_resource(id, digests, 5, "http://127.0.0.1/v/a/clip.flv");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // Waits until all three requests have reached the server, so that destruction meets them still
    // open.
    ASSERT_TRUE(wait_until([&] { return read_lines(index.server.log).size() == 3; }));
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

// Repeated slashes collapse only in the path after a host. With an empty host or no scheme the
// text is left as it is.
TEST(IndexServer, TheSlashCollapse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h//v//a///b.flv", "http://h/v/a/b.flv"},
      {"http://h/v/a.flv", "http://h/v/a.flv"},
      {"http:///h", "http:///h"},
      {"/v//a", "/v//a"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_slashes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core_testing
