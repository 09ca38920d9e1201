// The platform stand-ins the bridge brought along: XML DOM, named events, shell folders, text.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/named_event.h"
#include "platform/shell_folders.h"
#include "platform/text.h"
#include "platform/xml_dom.h"
#include "scoped_env.h"

namespace {

namespace xml = platform::xml;

// Creates a fresh folder from the mkdtemp pattern; if creation fails, it returns /tmp itself, and
// the callers then work in it directly.
std::string TempDir() {
  char tmpl[] = "/tmp/bridge-platform-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

// The spaces around port and the newline and tab around live's follow exercise trimming. The
// capitalised Update under nested x exercises descendant and case-sensitive matching.
const char kConfig[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<root ver=\"3.0.0.3\">\n"
    "  <udp_server><port> 7788 </port></udp_server>\n"
    "  <client>\n"
    "    <live><id>1</id><follow>\n  true\t\n</follow></live>\n"
    "    <va><id>2</id><follow>tr ue</follow></va>\n"
    "  </client>\n"
    "  <Update><x><LastVersion>3.1</LastVersion></x></Update>\n"
    "</root>\n";

TEST(XmlDom, PathSearch) {
  xml::Document doc;
  ASSERT_TRUE(doc.load_text(kConfig));
  struct Case {
    const char* path;
    const char* text;  // null: no match
  } cases[] = {
      {"/root/udp_server/port", "7788"},
      {"/root/client/live/id", "1"},
      {"/root/client/va/id", "2"},
      {"//Update//LastVersion", "3.1"},
      {"//root//LastVersion", "3.1"},
      {"/root/Update/LastVersion", nullptr},  // not a child
      {"//id", "1"},                          // the first in document order
      {"/root/*/*/id", "1"},
      {"/root/client/update/id", nullptr},
      {"/Root", nullptr},  // names match case-sensitively
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool supported = false;
    // The out-flag reports whether the path uses only supported syntax; it stays true even when
    // nothing matches.
    xml::Node n = doc.select_single_node(c.path, xml::Node(), &supported);
    EXPECT_TRUE(supported);
    if (c.text) {
      ASSERT_TRUE(n);
      EXPECT_EQ(n.text(), c.text);
    } else {
      EXPECT_FALSE(n);
    }
  }
  // Empty paths, attributes, predicates, trailing slashes and functions are outside the supported
  // syntax. Each returns no node and clears the flag, which starts true so that the clearing
  // shows.
  for (const char* bad : {"", "/", "/root/@ver", "/root[1]", "root/", "/root/count(x)"}) {
    bool supported = true;
    EXPECT_FALSE(doc.select_single_node(bad, xml::Node(), &supported)) << bad;
    EXPECT_FALSE(supported) << bad;
  }
  // Relative to a context node.
  xml::Node client = doc.select_single_node("/root/client");
  // A path without a leading slash is resolved from the context node, here the client element.
  EXPECT_EQ(doc.select_single_node("va/id", client).text(), "2");
  std::string ver;
  EXPECT_TRUE(doc.root_element().attribute("ver", ver));
  EXPECT_EQ(ver, "3.0.0.3");
}

TEST(XmlDom, DescendantMatchesComeInDocumentOrder) {
  xml::Document doc;
  ASSERT_TRUE(doc.load_text("<r><a><a><b>inner</b></a><b>outer</b></a><b>top</b></r>"));
  // The b under the inner a precedes the outer a's own b in the text, so //a/b yields "inner":
  // matches are ordered by node position, not by which a they hang from.
  EXPECT_EQ(doc.select_single_node("//a/b").text(), "inner");
  EXPECT_EQ(doc.select_single_node("/r/b").text(), "top");
  EXPECT_EQ(doc.select_single_node("/r/a/b").text(), "outer");
}

TEST(XmlDom, TextIsTrimmedAndJoined) {
  xml::Document doc;
  ASSERT_TRUE(doc.load_text(kConfig));
  EXPECT_EQ(doc.select_single_node("/root/client/live/follow").text(), "true");
  EXPECT_EQ(doc.select_single_node("/root/client/va/follow").text(), "tr ue");
  // Each piece is read trimmed, white space runs inside become one space; comments do not count.
  ASSERT_TRUE(doc.load_text("<a> x  1 <b>y</b> <![CDATA[z]]><!-- c --></a>"));
  // Worked example: " x  1 " becomes "x 1", "y" stays, the blank piece between b and the CDATA
  // becomes empty, "z" comes from the CDATA, and the comment is ignored. The pieces join with no
  // separator, giving "x 1yz".
  EXPECT_EQ(doc.root_element().text(), "x 1yz");
}

TEST(XmlDom, SetTextSaveAndLoadAgain) {
  std::string dir = TempDir();
  std::string path = dir + "/c.xml";
  {
    xml::Document doc;
    ASSERT_TRUE(doc.load_text(kConfig));
    xml::Node id = doc.select_single_node("/root/client/live/id");
    // A 20-digit id is stored as text. Setting va's text replaces its id child, and its markup
    // characters must survive escaping through save and load.
    id.set_text("17102322508988783673");
    doc.select_single_node("/root/client/va").set_text("a<b&c\"d'");
    ASSERT_TRUE(doc.save_file(path));
  }
  xml::Document doc;
  ASSERT_TRUE(doc.load_file(path));
  EXPECT_EQ(doc.select_single_node("/root/client/live/id").text(), "17102322508988783673");
  EXPECT_EQ(doc.select_single_node("/root/client/va").text(), "a<b&c\"d'");
  EXPECT_FALSE(doc.select_single_node("/root/client/va/id"));  // replaced by the text
  EXPECT_EQ(doc.select_single_node("//LastVersion").text(), "3.1");
  // Saving into a folder that does not exist fails instead of creating it.
  EXPECT_FALSE(doc.save_file(dir + "/no/such/folder/c.xml"));
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(XmlDom, BadInputLeavesAnEmptyDocument) {
  xml::Document doc;
  // Cases are an unclosed element, empty text, text with no element, and a second root after a
  // zero byte kept by the length 12. The document is reused, and each failed load leaves it with
  // no root.
  for (std::string text : {std::string("<root><a></root>"), std::string(""),
                           std::string("just text"), std::string("<root/>\0<x/>", 12)}) {
    EXPECT_FALSE(doc.load_text(text)) << text;
    EXPECT_FALSE(doc.root_element());
    EXPECT_FALSE(doc.select_single_node("//root"));
  }
  // A missing file also fails and leaves a non-empty error message.
  EXPECT_FALSE(doc.load_file("/nonexistent/loader_config.xml"));
  EXPECT_FALSE(doc.root_element());
  EXPECT_FALSE(doc.error().empty());
}

TEST(NamedEvent, CreateOpenSetWaitRemove) {
  std::string name = "bridge test event " + std::to_string(getpid());
  // Open finds only an existing event, so it returns null both before Create and after Remove.
  EXPECT_EQ(platform::NamedEvent::Open(name), nullptr);
  auto created = platform::NamedEvent::Create(name);
  ASSERT_NE(created, nullptr);
  auto opened = platform::NamedEvent::Open(name);
  ASSERT_NE(opened, nullptr);
  // The event starts unset. Set through one handle wakes a Wait on the other, and that wait
  // consumes the signal, so the next short wait times out.
  EXPECT_FALSE(created->Wait(20));
  EXPECT_TRUE(opened->Set());
  EXPECT_TRUE(created->Wait(1000));
  EXPECT_FALSE(created->Wait(20));  // one set is taken once
  EXPECT_TRUE(created->Remove());
  EXPECT_EQ(platform::NamedEvent::Open(name), nullptr);
}

TEST(NamedEvent, NamesAreSanitisedAndScopedByRuntimeFolder) {
  std::string a, b;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/a");
    a = platform::named_object_name("A event/for: playlist");
  }
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/b");
    b = platform::named_object_name("A event/for: playlist");
  }
  // The same name under two runtime folders yields different object names, so each runtime folder
  // keeps its own events.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind('/'), 0u);  // one leading slash, no other
  // Spaces, slashes and colons each become an underscore, so "A event/for: playlist" appears as
  // "A_event_for__playlist" after a hyphen.
  EXPECT_NE(a.find("-A_event_for__playlist"), std::string::npos) << a;
  // Long names are cut to at most 251 characters.
  EXPECT_LE(platform::named_object_name(std::string(400, 'x')).size(), 251u);
}

TEST(ShellFolders, EnvironmentOrder) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv o("ORVO_APPDATA", "/data/orvo/");
    ScopedEnv x("XDG_DATA_HOME", "/data/xdg");
    // ORVO_APPDATA wins over XDG_DATA_HOME and loses its trailing slash. With ORVO_COMMON_APPDATA
    // unset, the common folder falls back to that same value.
    EXPECT_EQ(platform::app_data_folder(), "/data/orvo");
    ScopedEnv c("ORVO_COMMON_APPDATA", nullptr);
    EXPECT_EQ(platform::common_app_data_folder(), "/data/orvo");
  }
  {
    ScopedEnv o("ORVO_APPDATA", nullptr);
    ScopedEnv x("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(platform::app_data_folder(), "/data/xdg");
    ScopedEnv c("ORVO_COMMON_APPDATA", "/data/common");
    EXPECT_EQ(platform::common_app_data_folder(), "/data/common");
  }
  {
    ScopedEnv o("ORVO_APPDATA", nullptr);
    ScopedEnv x("XDG_DATA_HOME", "");
    // An empty XDG_DATA_HOME counts as unset, so the folder falls back to HOME plus .local/share.
    EXPECT_EQ(platform::app_data_folder(), "/home/someone/.local/share");
  }
}

TEST(ShellFolders, WindowsTailsAndFolders) {
  // Backslashes become slashes and the leading separator is dropped while a trailing one stays;
  // join_path then adds exactly one slash between the parts.
  EXPECT_EQ(platform::path_tail("\\Orvo\\Client\\"), "Orvo/Client/");
  EXPECT_EQ(platform::path_tail("\\Orvo"), "Orvo");
  EXPECT_EQ(platform::join_path("/a", "\\Orvo\\Client\\"), "/a/Orvo/Client/");
  EXPECT_EQ(platform::join_path("/a/", "initok_tv.xml"), "/a/initok_tv.xml");
  std::string dir = TempDir();
  std::string deep = platform::join_path(dir, "\\Orvo\\Client\\");
  // Every missing level is created, and a second call on existing folders still succeeds. A
  // regular file in the path makes it fail.
  EXPECT_TRUE(platform::create_folders(deep));
  EXPECT_TRUE(platform::create_folders(deep));  // existing is fine
  struct stat st;
  EXPECT_EQ(stat((dir + "/Orvo/Client").c_str(), &st), 0);
  std::ofstream(dir + "/file") << "x";
  EXPECT_FALSE(platform::create_folders(dir + "/file/sub"));
  unlink((dir + "/file").c_str());
  rmdir((dir + "/Orvo/Client").c_str());
  rmdir((dir + "/Orvo").c_str());
  rmdir(dir.c_str());
}

TEST(Text, Utf8AndUtf16) {
  // The string holds characters of one, two and three UTF-8 bytes plus a surrogate pair, so the
  // round trip covers each encoded length.
  const std::u16string wide = u"a\u00e9\u4f60\U0001F600";
  EXPECT_EQ(platform::utf16_to_utf8(wide), "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80");
  EXPECT_EQ(platform::utf8_to_utf16(platform::utf16_to_utf8(wide)), wide);
  // A lone surrogate, and invalid or truncated UTF-8 bytes, each become U+FFFD, which is EF BF BD
  // in UTF-8.
  EXPECT_EQ(platform::utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_EQ(platform::utf8_to_utf16("a\xFF"
                                    "b\xC3"),
            u"a\uFFFDb\uFFFD");
  // The GBK pair converts to the same UTF-8 bytes as the third character of wide above.
  EXPECT_EQ(platform::gbk_to_utf8("\xC4\xE3"), "\xE4\xBD\xA0");
}

}  // namespace
