// The AMF0 codec: decoding of each kind against its length rules, the command form, encoding
// into limited room, and the bodies real players send.
#include "rtmp/amf_value.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "rtmp_test_bytes.h"

namespace livepeer {
namespace {

using rtmp_test::bytes;
using rtmp_test::hex;

// Collects every log message into text while it lives and detaches the sink when destroyed; tests
// that expect failures hold one named quiet so decoder complaints stay out of the test output, and
// the print test reads text back.
class LogCapture {
 public:
  LogCapture() {
    platform::set_log_sink([this](platform::LogChannel, std::string_view t) { text.append(t); });
  }
  ~LogCapture() { platform::set_log_sink(nullptr); }
  std::string text;
};

// Decodes from the start of b and stores the consumed byte count in used.
std::unique_ptr<I_value> decode(const std::vector<uint8_t>& b, size_t* used) {
  return decode_amf_value(b.data(), b.size(), used);
}

// Returns exactly the bytes written; encode_amf_value returns 0 when the value does not fit in
// room, so a value larger than room gives an empty vector.
std::vector<uint8_t> encode(const I_value& v, size_t room = 4096) {
  std::vector<uint8_t> out(room);
  out.resize(encode_amf_value(v, out.data(), room));
  return out;
}

// Decoding table: the bytes, whether they decode, the bytes consumed, the type.
struct decode_case {
  const char* name;
  const char* hex;
  bool ok;
  size_t used;
  // type is compared with I_value::type(); used and type are checked only when ok is true.
  int type;
};

TEST(AmfValue, DecodeTable) {
  LogCapture quiet;
  // Failing rows declare more than the bytes given: "truncated string" declares 3 bytes but only 2
  // follow. Accepting rows leave trailing bytes unread, as in the empty object that uses 4 of its
  // 5 bytes.
  const decode_case cases[] = {
      {"empty object", "03 00 00 09", true, 4, kAmfObject},
      {"object without end", "03 00 00", false, 0, 0},
      {"empty object, trailing bytes kept", "03 00 00 09 05", true, 4, kAmfObject},
      {"empty ECMA array", "08 00 00 00 07 00 00 09", true, 8, kAmfEcmaArray},
      {"ECMA array too short", "08 00 00 00 00 00 00", false, 0, 0},
      {"number", "00 3F F0 00 00 00 00 00 00", true, 9, kAmfNumber},
      {"truncated number", "00 3F F0 00 00 00 00 00", false, 0, 0},
      {"boolean keeps any byte", "01 7F", true, 2, kAmfBoolean},
      {"truncated boolean", "01", false, 0, 0},
      {"string", "02 00 02 68 69", true, 5, kAmfString},
      {"truncated string", "02 00 03 68 69", false, 0, 0},
      {"string without its length", "02 00", false, 0, 0},
      {"movie clip", "04 00 01 41", true, 4, kAmfMovieClip},
      {"null", "05", true, 1, kAmfNull},
      {"undefined", "06", true, 1, kAmfUndefined},
      {"reference", "07 12 34", true, 3, kAmfReference},
      {"truncated reference", "07 12", false, 0, 0},
      {"date", "0B 01 02 03 04 05 06 07 08 01 2C", true, 11, kAmfDate},
      {"truncated date", "0B 01 02 03 04 05 06 07 08 01", false, 0, 0},
      {"long string", "0C 00 00 00 01 41", true, 6, kAmfLongString},
      {"long string length 0xFFFFFFF0", "0C FF FF FF F0 41 42", false, 0, 0},
      {"strict array", "0A 00 00 00 02 05 06", true, 7, kAmfStrictArray},
      {"strict array too short", "0A 00 00 00 03 05 06", false, 0, 0},
      {"strict array of 0xFFFFFFFF", "0A FF FF FF FF 05 05", false, 0, 0},
      {"object end is never a value", "09", false, 0, 0},
      {"marker 13", "0D 00 00", false, 0, 0},
      {"marker 255", "FF", false, 0, 0},
      {"empty input", "", false, 0, 0},
      {"object: name runs past the end", "03 00 0A 61 62", false, 0, 0},
      {"object: pair without room for a value", "03 00 01 61 05 00", false, 0, 0},
      {"object: no end after the value", "03 00 01 61 05", false, 0, 0},
      {"object: failing value", "03 00 01 61 0D 00 00 09", false, 0, 0},
      {"object with one pair", "03 00 01 61 05 00 00 09", true, 8, kAmfObject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at 99 so a failing decode is seen to reset used to 0 rather than leave it alone.
    size_t used = 99;
    auto v = decode(bytes(c.hex), &used);
    ASSERT_EQ(v != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(used, c.used);
      EXPECT_EQ(v->type(), c.type);
    } else {
      EXPECT_EQ(used, 0u);
    }
  }
}

TEST(AmfValue, StringIsCutAtItsFirstZeroButConsumesItsLength) {
  // Marker, length 5, then 5 bytes with a zero in the third. The value keeps the two bytes before
  // the zero, while used counts 1 + 2 + 5 = 8 and leaves the final byte unread.
  auto b = bytes("02 00 05 61 62 00 63 64 05");
  size_t used = 0;
  auto v = decode(b, &used);
  ASSERT_TRUE(v);
  EXPECT_EQ(amf_cast<_AMF_string>(v.get())->value, "ab");
  EXPECT_EQ(used, 8u);
  // Inside a command, decoding goes on after the whole declared length.
  auto inv_bytes = bytes("02 00 01 78 02 00 05 61 62 00 63 64 05");
  auto inv = decode_amf_invoke(inv_bytes.data(), inv_bytes.size());
  ASSERT_TRUE(inv);
  ASSERT_EQ(inv->further.size(), 1u);
  EXPECT_EQ(inv->further[0]->type(), kAmfNull);
}

TEST(AmfValue, DateKeepsItsBitsAndDropsTheZone) {
  // Eleven bytes: marker, the 8 bytes of a double's bit pattern, then a 2-byte zone of 0x012C.
  auto b = bytes("0B 42 77 3B 6A 9F 00 10 01 01 2C");
  size_t used = 0;
  auto v = decode(b, &used);
  ASSERT_TRUE(v);
  const auto* d = amf_cast<_AMF_datetime>(v.get());
  ASSERT_TRUE(d);
  // Compared as raw bits in an int64_t, so no conversion of the double can hide a change.
  EXPECT_EQ(d->value, int64_t(0x42773B6A9F001001));
  EXPECT_EQ(d->zone, 0);
  // The zone is written back as 00 00 because decoding stored 0.
  EXPECT_EQ(hex(encode(*v)), "0B 42 77 3B 6A 9F 00 10 01 00 00");
}

TEST(AmfValue, EcmaCountIsIgnoredAndRewritten) {
  // Declares a count of 5 but holds only two pairs; the decoder reads pairs up to the 00 00 09 end
  // marker and does not trust the count.
  auto b = bytes("08 00 00 00 05  00 01 61 00 3F F0 00 00 00 00 00 00  00 01 62 05  00 00 09");
  size_t used = 0;
  auto v = decode(b, &used);
  ASSERT_TRUE(v);
  EXPECT_EQ(used, b.size());
  const auto* a = amf_cast<_AMF_ECMA_array>(v.get());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(a->entries()[0].first, "a");
  EXPECT_EQ(a->entries()[1].first, "b");
  auto again = encode(*v);
  // Byte 4 is the low byte of the count; re-encoding writes the real count 2, so the input with
  // that byte set to 2 must match.
  b[4] = 2;
  EXPECT_EQ(hex(again), hex(b));
}

TEST(AmfValue, DuplicateNamesAreKeptInOrder) {
  _AMF_object obj;
  obj.add("a", std::make_unique<_AMF_double>(1));
  obj.add("a", std::make_unique<_AMF_double>(2));
  // find answers with the first of the duplicate names.
  EXPECT_EQ(amf_cast<_AMF_double>(obj.find("a"))->value, 1.0);
  auto b = encode(obj);
  // The marker byte, then 1 + 2 + 1 + 9 bytes per pair, twice, then the 3-byte end marker: 28
  // bytes.
  EXPECT_EQ(hex(b),
            "03 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 61 00 40 00 00 00 00 00 00 00 00 00 09");
  size_t used = 0;
  auto v = decode(b, &used);
  ASSERT_TRUE(v);
  const auto* o = amf_cast<_AMF_object>(v.get());
  ASSERT_EQ(o->size(), 2u);
  EXPECT_EQ(amf_cast<_AMF_double>(o->entries()[1].second.get())->value, 2.0);
  // A clone is deep and keeps both.
  auto copy = v->clone();
  // Dropping the original before encoding the clone shows that the clone holds its own entries.
  v.reset();
  EXPECT_EQ(hex(encode(*copy)), hex(b));
}

TEST(AmfValue, EncodingNeverPassesItsRoom) {
  _AMF_object obj;
  obj.add("abcdefghij", std::make_unique<_AMF_null>());
  std::vector<uint8_t> buf(64, 0xEE);
  EXPECT_EQ(encode_amf_value(obj, buf.data(), 12), 0u);  // 1 + 2 + 10 + 1 + 3 = 17 needed
  // buf[12] is the first byte past the 12-byte room and must still hold its 0xEE fill after the
  // refused encode.
  EXPECT_EQ(buf[12], 0xEE);
  // One byte short of the 17 needed is still refused with 0.
  EXPECT_EQ(encode_amf_value(obj, buf.data(), 16), 0u);
  EXPECT_EQ(encode_amf_value(obj, buf.data(), 17), 17u);

  // Every kind, with exactly its size and one byte less; a room of 0 gives 0.
  _AMF_ECMA_array ecma;
  ecma.add("k", std::make_unique<_AMF_byte>(1));
  _AMF_strict_array strict;
  strict.add(std::make_unique<_AMF_string>("xy"));
  // Each size is a marker plus its payload. A string is 1 + 2-byte length + text, so "abc" takes
  // 6. A long string has a 4-byte length, so "ab" takes 7. The ECMA array is 1 + 4-byte count + 2
  // + 1 + 2 for its pair + 3 for the end = 13. The strict array is 1 + 4 + 5 for "xy" = 10.
  const std::vector<std::pair<const I_value*, size_t>> sized = {
      {new _AMF_double(2.5), 9},     {new _AMF_byte(1), 2},          {new _AMF_string("abc"), 6},
      {new _AMF_movie_clip("a"), 4}, {new _AMF_null(), 1},           {new _AMF_undefined(), 1},
      {new _AMF_reference(7), 3},    {new _AMF_datetime(5, 0), 11},  {new _AMF_lstring("ab"), 7},
      {ecma.clone().release(), 13},  {strict.clone().release(), 10},
  };
  for (const auto& [v, size] : sized) {
    SCOPED_TRACE(v->type());
    std::vector<uint8_t> out(size + 8, 0xEE);
    EXPECT_EQ(encode_amf_value(*v, out.data(), 0), 0u);
    EXPECT_EQ(encode_amf_value(*v, out.data(), size - 1), 0u);
    // out[size - 1] lies just past the size - 1 room, so it must keep its fill.
    EXPECT_EQ(out[size - 1], 0xEE);
    EXPECT_EQ(encode_amf_value(*v, out.data(), size), size);
    size_t used = 0;
    auto back = decode_amf_value(out.data(), size, &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(used, size);
    // Decoding the written bytes and encoding the result again must give the same bytes.
    EXPECT_EQ(hex(encode(*back)), hex(std::vector<uint8_t>(out.begin(), out.begin() + size)));
    delete v;
  }
}

TEST(AmfValue, NestingBeyondTheLimitFails) {
  LogCapture quiet;
  // Each object level is an object marker with a one-byte name, and each strict level is an array
  // of one element. A null sits innermost, and objects then need one 00 00 09 end marker per
  // level.
  auto nested = [](int depth, bool strict) {
    std::vector<uint8_t> b;
    for (int i = 0; i < depth; ++i) {
      if (strict) {
        b.insert(b.end(), {0x0A, 0, 0, 0, 1});
      } else {
        b.insert(b.end(), {0x03, 0, 1, 'a'});
      }
    }
    b.push_back(0x05);
    if (!strict)
      for (int i = 0; i < depth; ++i) b.insert(b.end(), {0, 0, 9});
    return b;
  };
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict arrays" : "objects");
    size_t used = 0;
    EXPECT_TRUE(decode(nested(kAmfMaxDepth, strict), &used));
    EXPECT_FALSE(decode(nested(kAmfMaxDepth + 1, strict), &used));
    // 10000 levels must fail at the limit instead of descending through the whole input.
    EXPECT_FALSE(decode(nested(10000, strict), &used));
  }
  // Mixed containers count together.
  std::vector<uint8_t> mixed;
  // 40 strict arrays around 40 ECMA arrays form 80 levels of well-formed input; it fails because
  // both kinds count against the one depth limit.
  for (int i = 0; i < 40; ++i) mixed.insert(mixed.end(), {0x0A, 0, 0, 0, 1});
  for (int i = 0; i < 40; ++i) mixed.insert(mixed.end(), {0x08, 0, 0, 0, 1, 0, 1, 'a'});
  mixed.push_back(0x05);
  for (int i = 0; i < 40; ++i) mixed.insert(mixed.end(), {0, 0, 9});
  size_t used = 0;
  EXPECT_FALSE(decode(mixed, &used));
}

TEST(AmfInvoke, DecodeTable) {
  LogCapture quiet;
  struct invoke_case {
    const char* name;
    const char* hex;
    bool ok;
  };
  const invoke_case cases[] = {
      {"empty", "", false},
      {"first byte not 02", "03 00 01 61 05", false},
      {"name length cut", "02 00", false},
      {"name running past the end", "02 00 05 61 62", false},
      {"no first value", "02 00 01 61", false},
      {"failing first value", "02 00 01 61 09", false},
      {"failing further value", "02 00 01 61 05 0D", false},
      {"truncated further value", "02 00 01 61 05 00 3F", false},
      {"name and first value", "02 00 01 61 05", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bytes(c.hex);
    EXPECT_EQ(decode_amf_invoke(b.data(), b.size()) != nullptr, c.ok);
  }
  // A connect command: its name, the number 1, and an object with one pair. Every value after the
  // first lands in further.
  auto b = bytes(
      "02 00 07 63 6F 6E 6E 65 63 74  00 3F F0 00 00 00 00 00 00  03 00 03 61 70 70 02 00 01 78 "
      "00 00 09");
  auto inv = decode_amf_invoke(b.data(), b.size());
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->name, "connect");
  EXPECT_EQ(amf_cast<_AMF_double>(inv->first.get())->value, 1.0);
  ASSERT_EQ(inv->further.size(), 1u);
  EXPECT_EQ(inv->further[0]->type(), kAmfObject);

  std::vector<uint8_t> out(b.size());
  // One byte too little makes the encoder return 0.
  EXPECT_EQ(encode_amf_invoke(*inv, out.data(), out.size() - 1), 0u);
  EXPECT_EQ(encode_amf_invoke(*inv, out.data(), out.size()), out.size());
  EXPECT_EQ(hex(out), hex(b));
}

// The commands ffmpeg and rtmpdump send, captured from real runs: each decodes and re-encodes to
// the same bytes.
TEST(AmfInvoke, RealPlayerCommandsRoundTrip) {
  LogCapture quiet;
  // Each captured body must survive decode and encode byte for byte; out gets 16 spare bytes so
  // room never limits the encoding.
  for (const auto& c : rtmp_test::player_commands()) {
    SCOPED_TRACE(c.name);
    auto inv = decode_amf_invoke(c.body.data(), c.body.size());
    ASSERT_TRUE(inv);
    std::vector<uint8_t> out(c.body.size() + 16);
    out.resize(encode_amf_invoke(*inv, out.data(), out.size()));
    EXPECT_EQ(hex(out), hex(c.body));
  }
}

TEST(AmfPrint, FormatsByKind) {
  LogCapture log;
  amf_invoke inv;
  inv.name = "demo";
  inv.first = std::make_unique<_AMF_double>(1.5);
  auto obj = std::make_unique<_AMF_object>();
  obj->add("k", std::make_unique<_AMF_byte>(1));
  inv.further.push_back(std::move(obj));
  inv.further.push_back(std::make_unique<_AMF_datetime>(-5, 3));
  inv.further.push_back(std::make_unique<_AMF_reference>(0x1F));
  // Printing goes through the log sink, and each nesting level indents two more spaces. The first
  // value has no label, an _AMF_byte shows as a boolean in hex, a date as value:zone, and a
  // reference as four hex digits.
  print_amf_invoke(inv);
  EXPECT_EQ(log.text,
            "\n(Invoke name)demo:"
            "\n  1.500000"
            "\n  (objects):\n    (object_00 name)k :\n      (boolean)0x01"
            "\n  (datetime)-5:3"
            "\n  (reference)0x001F");
  log.text.clear();
  auto b = bytes("0A 00 00 00 00");
  size_t used = 0;
  // Decoding alone writes this log line: an empty strict array prints its element count.
  decode(b, &used);
  EXPECT_EQ(log.text, "(strict array)0");
}

}  // namespace
}  // namespace livepeer
