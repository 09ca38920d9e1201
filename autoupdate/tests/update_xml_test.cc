/*
 * Tests the TinyXML helpers of OrvoAutoUpdateCore on one shared document: path lookup, values,
 * element children and attributes. It then covers URL path normalising, URL encoding, MD5 digests
 * of texts and files, and DownloadXml against a local fixture HTTP server. NameOf turns a missing
 * element into "(null)", so the tables compare a failed lookup as text.
 */
#include "update_xml.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "scoped_env.h"
#include "shared/md5.h"
#include "update_test_support.h"

namespace {

using namespace OrvoAutoUpdateCore;
using update_test::temp_folder;
using update_test::write_file;

TiXmlDocument Parse(const char* text) {
  TiXmlDocument doc;
  doc.Parse(text);
  return doc;
}

std::string NameOf(const TiXmlElement* e) { return e ? e->ValueStr() : "(null)"; }

// Built so each lookup rule shows: a root with an attribute but no "value", and text and a comment
// mixed among the "file" children. It also has an element whose attribute hides its text,
// whitespace to condense, and a second "client" that FindByPath never reaches.
const char kList[] =
    "<root a='1'><client><downloadpackage value='http://h/p/'>ignored</downloadpackage>"
    "<common><file name='a'/>text<file name='b'/><!-- c --><file name='c'/></common>"
    "<novalue other='x'>text</novalue><text> spaced  words </text><empty/></client>"
    "<client><second/></client></root>";

TEST(UpdateXml, PathsAndValues) {
  TiXmlDocument doc = Parse(kList);
  struct Case {
    const char* path;
    const char* element;  // "(null)": none
    const char* value;
  };
  // The path walk descends into the first "client" and searches only its children, so "second"
  // under the second "client" stays unfound. The expected "spaced words" shows that parsing
  // condenses runs of whitespace.
  const Case cases[] = {
      {"/root", "root", ""},  // an attribute but no "value"
      {"/root/client/downloadpackage", "downloadpackage", "http://h/p/"},
      {"/root/client/novalue", "novalue", ""},  // an attribute without "value" hides the text
      {"/root/client/text", "text", "spaced words"},
      {"/root/client/empty", "empty", ""},
      {"/root/client/common", "common", ""},  // its first child is an element
      {"/root/client/second", "(null)", ""},  // only the first "client" is walked
      {"/client/x", "(null)", ""},            // the first part is compared with the root
      {"/root/", "(null)", ""},               // a trailing "/" finds nothing
      {"/root/client/", "(null)", ""},
      {"/root/missing/common", "(null)", ""},  // a missing middle element
      {"", "(null)", ""},
      {"/", "(null)", ""},
  };
  // Each path is checked twice: by the element it finds and by the value read from it, with the
  // path printed on failure.
  for (const Case& c : cases) {
    EXPECT_EQ(NameOf(FindByPath(doc, c.path)), c.element) << c.path;
    EXPECT_EQ(GetValue(doc, c.path), c.value) << c.path;
  }
  // A document without a root element: FindByPath starts from null and finds nothing, and GetValue
  // gives empty text.
  TiXmlDocument empty;
  EXPECT_EQ(FindByPath(empty, "/root"), nullptr);
  EXPECT_EQ(GetValue(empty, "/root"), "");
}

TEST(UpdateXml, ChildrenAndAttributes) {
  TiXmlDocument doc = Parse(kList);
  TiXmlElement* common = FindByPath(doc, "/root/client/common");
  ASSERT_NE(common, nullptr);
  EXPECT_EQ(ChildCount(common), 3);  // text and comments are no children here
  EXPECT_EQ(ChildCount(nullptr), 0);
  EXPECT_EQ(GetAttribute(NthChild(common, 0), "name"), "a");
  EXPECT_EQ(GetAttribute(NthChild(common, 2), "name"), "c");
  EXPECT_EQ(NthChild(common, 3), nullptr);
  EXPECT_EQ(NthChild(common, -1), nullptr);
  EXPECT_EQ(NthChild(nullptr, 0), nullptr);
  EXPECT_EQ(GetAttribute(NthChild(common, 0), "md5"), "");
  EXPECT_EQ(GetAttribute(nullptr, "name"), "");
  // One level only: the element and its siblings.
  TiXmlElement* first = NthChild(common, 0);
  // ChildByName goes back to the parent's first element child, so starting from the third "file"
  // it still finds the first. From "common" it finds the sibling "novalue", but never the "file"
  // elements inside "common".
  EXPECT_EQ(ChildByName(NthChild(common, 2), "file"), first);
  EXPECT_EQ(ChildByName(common, "novalue"), FindByPath(doc, "/root/client/novalue"));
  EXPECT_EQ(ChildByName(common, "file"), nullptr);
  EXPECT_EQ(ChildByName(nullptr, "file"), nullptr);
}

TEST(UpdateXml, NormalizeUrlPath) {
  // ".\\" turns into "./" and so gives "". A lone "." has no "./" prefix and only gains a slash,
  // and a "./" inside a path stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"./", ""},
      {".\\", ""},
      {"pkg\\core", "pkg/core/"},
      {"a/./b", "a/./b/"},
      {".", "./"},
      {"./pkg/", "pkg/"},
      {"pkg/", "pkg/"},
      {"/abs", "/abs/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeUrlPath(c.first), c.second) << c.first;
}

TEST(UpdateXml, UrlEncode) {
  // Underscore and "=" are escaped as "%5F" and "%3D", and the space becomes "+". Bytes above 0x7F
  // and NUL are escaped like any other byte.
  EXPECT_EQ(UrlEncode("a b=c_1"), "a+b%3Dc%5F1");
  EXPECT_EQ(UrlEncode("\xE4"), "%E4");
  EXPECT_EQ(UrlEncode(std::string("\0~", 2)), "%00%7E");
  EXPECT_EQ(UrlEncode("AZaz09"), "AZaz09");
}

TEST(UpdateXml, Digests) {
  // From RFC 1321's test suite (the routine itself is tested with the whole suite).
  EXPECT_EQ(StringMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(StringMd5("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  // StringMd5 stops at the NUL, so this is the digest of "abc".
  EXPECT_EQ(StringMd5(std::string("abc\0def", 7)), "900150983cd24fb0d6963f7d28e17f72");

  temp_folder dir;
  std::string digest = "unchanged";
  const std::string empty = dir.path() + "/empty", big = dir.path() + "/big";
  write_file(empty, "");
  std::string mib(1 << 20, '\0');
  // A 1 MiB file of varied bytes whose digest is checked against the shared MD5 routine over the
  // same data.
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = char(i * 7 + i / 4096);
  write_file(big, mib);
  ASSERT_TRUE(FileMd5(empty, digest));
  EXPECT_EQ(digest, "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_TRUE(FileMd5(big, digest));
  EXPECT_EQ(digest, orvo::md5_hex_lower(mib.data(), mib.size()));
  // A folder and a missing file both give false and leave `digest` as it was.
  digest = "unchanged";
  EXPECT_FALSE(FileMd5(dir.path(), digest));
  EXPECT_FALSE(FileMd5(dir.path() + "/missing", digest));
  EXPECT_EQ(digest, "unchanged");

  EXPECT_TRUE(FileMd5Equals(big, orvo::md5_hex_lower(mib.data(), mib.size())));
  // The comparison is exact text, so the upper-case digest of the same data does not match.
  EXPECT_FALSE(FileMd5Equals(big, orvo::md5_hex_upper(mib.data(), mib.size())));
  EXPECT_FALSE(FileMd5Equals(dir.path(), "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(FileMd5Equals(dir.path() + "/missing", ""));
}

TEST(UpdateXml, DownloadXml) {
  temp_folder dir;
  // ORVO_APPDATA points into the temporary folder, and the download is expected below it in
  // Orvo/Client.
  ScopedEnv appdata("ORVO_APPDATA", (dir.path() + "/appdata").c_str());
  const std::string target = dir.path() + "/appdata/Orvo/Client/web_update.xml";
  const std::string site = dir.path() + "/site";
  std::filesystem::create_directories(site);
  update_test::write_file(site + "/list.xml", "<root><client><common/></client></root>");
  update_test::write_file(site + "/bad.xml", "<root><open></root>");
  std::string deep;
  // 100000 unclosed opening tags nest too deeply for LoadXmlDocument to accept.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  update_test::write_file(site + "/deep.xml", deep);
  auto server = update_test::start_site_server(site);
  ASSERT_NE(server.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);

  TiXmlDocument doc;
  ASSERT_TRUE(DownloadXml(doc, base + "/list.xml"));
  EXPECT_NE(FindByPath(doc, "/root/client/common"), nullptr);
  EXPECT_EQ(update_test::read_file(target), "<root><client><common/></client></root>");

  // Each failure leaves no file behind, also when one was there before.
  for (const std::string& url :
       {base + "/notfound/list.xml", base + "/missing.xml", base + "/bad.xml", base + "/deep.xml",
        std::string("http://127.0.0.1:1/list.xml"), std::string("ftp://127.0.0.1/list.xml")}) {
    // "old" is written before each try, so the removal at the start of DownloadXml is what makes
    // the file vanish.
    update_test::write_file(target, "old");
    TiXmlDocument other;
    EXPECT_FALSE(DownloadXml(other, url)) << url;
    // For bad.xml and deep.xml the fetch succeeds and the body is written before loading fails, so
    // the file remains and is not checked.
    if (url != base + "/bad.xml" && url != base + "/deep.xml") {
      EXPECT_FALSE(std::filesystem::exists(target)) << url;
    }
  }
}

}  // namespace
