#include "platform/xml_dom.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace xml = platform::xml;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Nested(int levels, const std::string& open = "<a>") {
  return Repeat(open, levels) + Repeat("</a>", levels);
}

// The parser recurses per level: a text from outside must not nest it to the end of the stack.
TEST(XmlNesting, DeepTextsAreRefused) {
  xml::Document doc;
  EXPECT_TRUE(doc.load_text(Nested(xml::kMaxNesting)));
  EXPECT_FALSE(doc.load_text(Nested(xml::kMaxNesting + 1)));
  EXPECT_EQ(doc.error(), "elements nested too deeply");
  EXPECT_FALSE(doc.root_element());
  EXPECT_FALSE(doc.load_text(Repeat("<a>", 300000)));
  // Closings that are no closings do not hide the depth.
  for (const std::string open : {"<a x=\"/>\">", "<a x='</a>'>", "<a><!-- </a> -->", "<a><![CDATA[</a>]]>",
                                 "<a><?p </a> ?>"}) {
    EXPECT_FALSE(xml::within_nesting_limit(Nested(xml::kMaxNesting + 1, open))) << open;
    EXPECT_TRUE(xml::within_nesting_limit(Nested(xml::kMaxNesting, open))) << open;
  }
}

TEST(XmlNesting, WideTextsAreFine) {
  const std::string wide = "<root>" + Repeat("<file name='a/b' md5=\"x>y\"/>", 100000) + "</root>";
  EXPECT_TRUE(xml::within_nesting_limit(wide));
  xml::Document doc;
  EXPECT_TRUE(doc.load_text(wide));
  EXPECT_TRUE(xml::within_nesting_limit(Repeat("<a></a>", 100000)));
  EXPECT_TRUE(xml::within_nesting_limit(""));
  EXPECT_TRUE(xml::within_nesting_limit("<"));
}

}  // namespace
