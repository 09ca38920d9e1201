/*
 * Checks which part of an address is hashed into the cache name, and that the name is the
 * lower-case MD5 of that part plus ".flv".
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/cache_name.h"
#include "shared/md5.h"

namespace {

// An address and the exact text expected to be hashed for it.
struct Case {
  const char* address;
  const char* hashed;
};

// The hashed text for the address forms the player sends and the edge forms around them.
const Case kCases[] = {
    {"http://host/a/b/c.flv?x=1", "/b/c.flv"},
    {"http://host/c.flv", "/host/c.flv"},
    {"http://h/x/a.flv?k=1", "/x/a.flv"},
    {"http://h/y/a.flv", "/y/a.flv"},
    {"http://h:8080/a.flv", "/h:8080/a.flv"},
    {"http://h:8080/x/a.flv?start=5", "/x/a.flv"},
    // Cut at the last "?": the first one stays in the hashed text.
    {"http://h/d/a.flv?x=1?y=2", "/d/a.flv?x=1"},
    {"http://h/d/a.flv?u=/p/q.flv", "/d/a.flv"},
    {"http://h/d/e/", "/e/"},
    {"x/a.flv", "x/a.flv"},
    {"/a.flv", "/a.flv"},
    {"a.flv", "a.flv"},
    {"", ""},
};

// Compares cache_name_source with the table, naming the address on failure.
TEST(CacheName, HashedTextTable) {
  for (const Case& c : kCases) EXPECT_EQ(orvo::cache_name_source(c.address), c.hashed) << c.address;
}

// Pins five names to fixed digests, then checks every table row against md5_hex_lower of its
// expected text.
TEST(CacheName, NameIsLowerHexMd5OfHashedTextPlusFlv) {
  // Digests computed independently (hashlib).
  EXPECT_EQ(orvo::cache_file_name("http://host/a/b/c.flv?x=1"), "00119fdfae6cc491d33911463bf3128d.flv");
  EXPECT_EQ(orvo::cache_file_name("http://host/c.flv"), "00d7ea6d960479a3da4a37ee79212fef.flv");
  EXPECT_EQ(orvo::cache_file_name("http://h/x/a.flv?k=1"), "154a57a90d41c5da5ed9002c68dfea56.flv");
  EXPECT_EQ(orvo::cache_file_name("http://h/y/a.flv"), "2e798db5f1ac75ce115213bd5ae6580b.flv");
  EXPECT_EQ(orvo::cache_file_name("http://h:8080/a.flv"), "db707dc809aef02f3c0dd996c3089b29.flv");
  for (const Case& c : kCases) {
    std::string hashed = c.hashed;
    EXPECT_EQ(orvo::cache_file_name(c.address), orvo::md5_hex_lower(hashed.data(), hashed.size()) + ".flv")
        << c.address;
  }
}

TEST(CacheName, SchemeAndHostDoNotMatterOnceThereIsADirectory) {
  // Both keep "/v/m.flv": the first from its second-to-last slash, the second once its "?q" is
  // cut.
  EXPECT_EQ(orvo::cache_file_name("http://a.example/v/m.flv"), orvo::cache_file_name("rtmp://b/w/v/m.flv?q"));
  // The same file name in different directories must give different names.
  EXPECT_NE(orvo::cache_file_name("http://h/x/a.flv"), orvo::cache_file_name("http://h/y/a.flv"));
}

}  // namespace
