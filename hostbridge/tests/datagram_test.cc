/*
 * Tests the datagram helpers. ReadHeader pulls id, cmd and act from the first bytes of a datagram,
 * ParseBody parses a whole datagram into a body message, and WriteHeader builds a header. The
 * table fixes ReadHeader's defaults (id -1, ORVO_DEFAULT, ACT_NULL) and its handling of cut input,
 * field order, unknown fields and wire-type mismatches. The other tests show that the header read
 * can reach into the body, that bodies take header bytes as their own fields, and that the schema
 * descriptor stays as published.
 */
#include "datagram.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

using namespace bridge_test;
using H = ORVO::header;

// These 15 bytes are the header of a registering VA client; the reply row and WritesHeaderOnly's
// reply differ from them only in the last byte.
const char kVaRegister[] = "08 b9 b8 c6 f3 db f6 e9 ab ed 01 10 02 18 01";

SESSION::HeaderFields Read(const std::string& bytes) {
  return SESSION::ReadHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

struct HeaderCase {
  const char* note;
  std::string bytes;
  int64_t id;
  H::Command cmd;
  H::Action act;
};

TEST(Datagram, HeaderTable) {
  auto hex = [](const char* h) {
    auto v = FromHex(h);
    return std::string(v.begin(), v.end());
  };
  // ReadHeader looks at no more than 15 bytes. In "window ends after the id", the unknown field
  // takes 12 bytes (tag, length and ten characters), so the window holds only the id's two bytes
  // and the next tag, and cmd and act keep their defaults. In "cmd read as int32", 2^32 + 3 keeps
  // 3, which is ORVO_BYE.
  const HeaderCase cases[] = {
      {"va registers", hex(kVaRegister), int64_t(kVaId), H::ORVO_STATS_OK, H::ACT_SET},
      {"a reply", hex("08 b9 b8 c6 f3 db f6 e9 ab ed 01 10 02 18 03"), int64_t(kVaId),
       H::ORVO_STATS_OK, H::ACT_RETURN},
      {"cmd 11 keeps the default", Header(1, 11, 1), 1, H::ORVO_DEFAULT, H::ACT_SET},
      {"act 0 keeps the default", Header(1, 2, 0), 1, H::ORVO_STATS_OK, H::ACT_NULL},
      {"empty", "", -1, H::ORVO_DEFAULT, H::ACT_NULL},
      {"one byte 0xff", hex("ff"), -1, H::ORVO_DEFAULT, H::ACT_NULL},
      {"id cut inside its varint", hex("10 02 08 b9 b8"), -1, H::ORVO_STATS_OK, H::ACT_NULL},
      {"fields in any order", hex("18 01 10 03 08 07"), 7, H::ORVO_BYE, H::ACT_SET},
      {"cmd read as int32", FieldVarint(2, (1ull << 32) + 3), -1, H::ORVO_BYE, H::ACT_NULL},
      {"unknown field skipped", FieldBytes(9, "xyz") + Header(5, 2, 1), 5, H::ORVO_STATS_OK,
       H::ACT_SET},
      {"window ends after the id", FieldBytes(9, "0123456789") + Header(5, 2, 1), 5,
       H::ORVO_DEFAULT, H::ACT_NULL},
      {"field number 0 stops", hex("10 03 00 18 01"), -1, H::ORVO_BYE, H::ACT_NULL},
      {"cmd as a fixed32 is skipped", hex("15 02 00 00 00 10 03"), -1, H::ORVO_BYE, H::ACT_NULL},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.note);
    SESSION::HeaderFields h = Read(c.bytes);
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.cmd, c.cmd);
    EXPECT_EQ(h.act, c.act);
  }
}

TEST(Datagram, PositiveIdHeaderReadsIntoTheBody) {
  // A 6-byte header; the 15-byte window also covers the body's float 1 and its field 2 (7), which
  // then stands as cmd, and stops inside the float 3.
  auto bv = FromHex("0d 00 00 c0 3f 10 07 1d 00 00 10 40");
  std::string body(bv.begin(), bv.end());
  std::string d = Header(5, H::ORVO_VA_STATUS, H::ACT_SET) + body;
  SESSION::HeaderFields h = Read(d);
  EXPECT_EQ(h.id, 5);
  // The body's field 2, which comes later, replaces the header's cmd, so the value 7 reads as
  // ORVO_BALLOONHINT.
  EXPECT_EQ(h.cmd, H::ORVO_BALLOONHINT);
  EXPECT_EQ(h.act, H::ACT_SET);
}

// Each body is parsed from the whole datagram, header included, so header fields whose number and
// wire type match a body field land in it; a later field with the same number overrides them.
TEST(Datagram, BodiesTakeHeaderFieldsTheyLack) {
  auto parse = [](const std::string& d, google::protobuf::MessageLite* m) {
    SESSION::ParseBody(reinterpret_cast<const uint8_t*>(d.data()), d.size(), m);
  };
  {
    ORVO::ORVO_VA_STATUS s;
    parse(Header(kVaId, H::ORVO_VA_STATUS, H::ACT_SET), &s);
    EXPECT_EQ(s.http_accelerator_count(), 6u);  // cmd
    EXPECT_EQ(s.http_download_speed(), 0.0f);   // the id has another wire type
    parse(Header(kVaId, H::ORVO_VA_STATUS, H::ACT_SET) + FieldVarint(2, 42), &s);
    EXPECT_EQ(s.http_accelerator_count(), 42u);
  }
  {
    ORVO::ORVO_AUTO_UPDATE_STATUS u;
    parse(Header(kUpdateId, H::ORVO_AUTOUPDATE_STATUS, H::ACT_SET) + FieldBytes(2, "3.1"), &u);
    EXPECT_TRUE(u.mandatory());  // the id
    EXPECT_EQ(u.version(), "3.1");
    parse(Header(kUpdateId, H::ORVO_AUTOUPDATE_STATUS, H::ACT_SET) + FieldVarint(1, 0), &u);
    EXPECT_FALSE(u.mandatory());
  }
  {
    ORVO::ORVO_PARSED_XML x;
    parse(Header(kVaId, H::ORVO_PARAM_PARSE_XML, H::ACT_SET) + FieldBytes(2, "12345"), &x);
    // param_type is int32, so the 64-bit id keeps only its low 32 bits, read as signed.
    EXPECT_EQ(x.param_type(), int32_t(uint32_t(kVaId & 0xFFFFFFFFu)));
    EXPECT_EQ(x.file_path(), "12345");
  }
  {
    // A body cut inside a string keeps the fields before it.
    ORVO::ORVO_BALLOONHINT b;
    std::string d = Header(kVaId, H::ORVO_BALLOONHINT, H::ACT_SET) + FieldBytes(1, "title") +
                    FieldBytes(2, "content");
    // Dropping the last 3 bytes cuts the content string, and the title before it still parses.
    parse(d.substr(0, d.size() - 3), &b);
    EXPECT_EQ(b.title(), "title");
  }
}

TEST(Datagram, WritesHeaderOnly) {
  std::string reply = SESSION::WriteHeader(int64_t(kVaId), H::ORVO_STATS_OK, H::ACT_RETURN);
  EXPECT_EQ(ToHex(reply), "08 b9 b8 c6 f3 db f6 e9 ab ed 01 10 02 18 03");
  std::string quit = SESSION::WriteHeader(int64_t(kVaId), H::ORVO_QUIT, H::ACT_SET);
  EXPECT_EQ(quit.size(), 15u);
  // The first 11 bytes are the id field, a tag plus a 10-byte varint, so the rest is cmd and act
  // alone.
  EXPECT_EQ(ToHex(quit.substr(11)), "10 04 18 01");
  // A small id makes the header 6 bytes long.
  EXPECT_EQ(ToHex(SESSION::WriteHeader(5, H::ORVO_TV_HIDEORSHOW, H::ACT_SET)), "08 05 10 09 18 01");
}

TEST(Datagram, SchemaMatchesThePublishedDescriptor) {
  google::protobuf::FileDescriptorProto file;
  ORVO::header::descriptor()->file()->CopyTo(&file);
  EXPECT_EQ(file.name(), "loader_server.proto");
  EXPECT_EQ(file.package(), "ORVO");
  // Comparing the serialized size catches schema edits that change its length.
  EXPECT_EQ(file.SerializeAsString().size(), 976u);
}

}  // namespace
