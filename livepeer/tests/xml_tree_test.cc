// The XML reader over a table of texts (result, error code, tree outline), and the writer's room
// checks and output.
#include "net/xml_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace livepeer {
namespace {

using namespace _HELPER_FUNCTION_::C_XML;

// Declared ahead because outline and outline_children call each other.
std::string outline(const I_XML_Variant& node);

// Prints the children in braces separated by single spaces; an element with no children gives
// "{}".
std::string outline_children(const C_XML_Token& t) {
  std::string out = "{";
  for (size_t i = 0; i < t.child_nodes().size(); ++i) {
    if (i) out += " ";
    out += outline(*t.child_nodes()[i]);
  }
  return out + "}";
}

// text "t"; element name[attributes]{children}; empty element name[attributes]/; comment !{t};
// section #{t}; declaration ?{t}.
std::string outline(const I_XML_Variant& node) {
  // The static_cast relies on type() reporting kText only for C_XML_string nodes.
  if (node.type() == I_XML_Variant::kText)
    return "\"" + static_cast<const C_XML_string&>(node).text() + "\"";
  // Every other node is read as a token, and kind() picks its printed form.
  const auto& t = static_cast<const C_XML_Token&>(node);
  // The raw attribute string is bracketed only when it is nonempty, so "<b x />" prints as
  // "b[x]/".
  const std::string attrs = t.attributes().empty() ? "" : "[" + t.attributes() + "]";
  switch (t.kind()) {
    // Declarations, comments and sections keep their content in attributes(); for "<!-- c -->"
    // that content prints as "!{c}".
    case I_XML_Token_Variant::kDeclaration: return "?{" + t.attributes() + "}";
    case I_XML_Token_Variant::kComment: return "!{" + t.attributes() + "}";
    case I_XML_Token_Variant::kCdata: return "#{" + t.attributes() + "}";
    case I_XML_Token_Variant::kEmptyElement: return t.name() + attrs + "/";
    // Normal elements print as name, attributes, then children.
    default: return t.name() + attrs + outline_children(t);
  }
}

// Prints the declaration, then any top-level comments, then the root or "-" when there is none.
// For example, "<?xml b ?><!--top--><r></r>" gives "?{b} !{top} r{}".
std::string outline(const xml_document& d) {
  std::string out;
  if (d.declaration) out += outline(*d.declaration) + " ";
  for (const auto& c : d.comments) out += outline(*c) + " ";
  out += d.root ? outline(*d.root) : "-";
  return out;
}

// For example, nested(2) gives "<e><e></e></e>".
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

// `code` is the value d.error must hold afterwards. It is empty on success and for the top-level
// failures that set no code.
struct ReadCase {
  const char* label;
  std::string text;
  bool ok;
  std::string code;
  std::string tree;  // the outline on success
};

TEST(XmlReader, Table) {
  // Among these cases, start tags ignore quotes (b="x>y" ends at the first >) while declarations
  // respect them. Entities stay undecoded. A short <! or <? tail is accepted at the top but fails
  // inside an element. Depth 64 parses and 65 fails with code 24.
  const std::vector<ReadCase> cases = {
      {"element, text, empty element", "<a><b>x</b><c/></a>", true, "", "a{b{\"x\"} c/}"},
      {"blanks around text dropped", "<a>\t <b>  x  y \r\n</b>\n</a>", true, "", "a{b{\"x  y\"}}"},
      {"entities stay as read", "<a>&amp;&#65; &lt;</a>", true, "", "a{\"&amp;&#65; &lt;\"}"},
      {"attributes raw", "<a k=\"1\"  j='2' ><b x /></a>", true, "", "a[k=\"1\"  j='2']{b[x]/}"},
      {"attribute value holding >", "<a b=\"x>y\">z</a>", true, "", "a[b=\"x]{\"y\">z\"}"},
      {"children of every kind", "<a><!-- c --><![CDATA[ d ]]><?xml v=\"1\" ?>t<e/></a>", true, "",
       "a{!{c} #{d} ?{v=\"1\"} \"t\" e/}"},
      {"declaration replaced, comment aside", "<?xml a?><!--top--><?xml b ?><r></r>", true, "",
       "?{b} !{top} r{}"},
      {"declaration keeps > inside quotes", "<?xml v=\">\"?><r></r>", true, "", "?{v=\">\"} r{}"},
      {"end tag with blanks before >", "<a></a \t>", true, "", "a{}"},
      {"a declaration alone", "<?xml version=\"1.0\"?>", true, "", "?{version=\"1.0\"} -"},
      {"empty text", "", true, "", "-"},
      {"blanks only", " \r\n\t", true, "", "-"},
      {"short <! tail at the top", "<!--ab", true, "", "-"},
      {"short <? tail at the top", "<?xml v", true, "", "-"},
      {"short <! tail inside an element", "<a><!--x", false, "10", ""},
      {"short <? tail inside an element with attributes", "<a k>  <?xml ", false, "6", ""},
      {"<a> ending the input", "<a>", false, "1", ""},
      {"< with three bytes left inside", "<a>x</a", false, "1", ""},
      {"no > nor /> after attributes", "<a b=1", false, "4", ""},
      {"wrong end tag, with attributes", "<a k=1><b/></c>", false, "5", ""},
      {"input ends inside, with attributes", "<a k=1> ", false, "6", ""},
      {"wrong end tag", "<a><b>x</b></c>", false, "9", ""},
      {"input ends inside", "<a>\n", false, "10", ""},
      {"start tag never ends", "<abcdef", false, "11", ""},
      {"name starts with a digit", "<1a></1a>", false, "12", ""},
      {"text not followed by <", "<a>text", false, "13", ""},
      {"<? not xml", "<?php x?><a></a>", false, "14", ""},
      {"declaration end without ?", "<?xml version=\"1.0\"><a></a>", false, "15", ""},
      {"declaration without end", "<?xml version=\"1.0?><a></a>", false, "16", ""},
      {"document type declaration", "<!DOCTYPE html><a></a>", false, "17", ""},
      {"-- in a comment not followed by >", "<a><!-- x -- y --></a>", false, "18", ""},
      {"comment without end", "<a><!-- never closed </a>", false, "20", ""},
      {"section without end", "<a><![CDATA[ x </a>", false, "20", ""},
      {"blank after </", "</ a>", false, "21", ""},
      {"something after the end tag name", "<a></a x>", false, "22", ""},
      {"end tag without >", "<a>x</abc", false, "23", ""},
      {"two roots", "<a></a><b></b>", false, "99", ""},
      {"empty element at the top", "<a/>", false, "", ""},
      {"empty element with attributes at the top", "<a k=1 />", false, "", ""},
      {"section at the top", "<![CDATA[x]]><a></a>", false, "", ""},
      {"text at the top", "x<a></a>", false, "", ""},
      {"end tag at the top", "</a><a></a>", false, "", ""},
      {"64 nested elements", nested(64), true, "", ""},
      {"65 nested elements", nested(65), false, "24", ""},
      {"100000 nested elements", nested(100000), false, "24", ""},
  };
  for (const ReadCase& c : cases) {
    xml_document d;
    // Each case reads into a fresh document.
    EXPECT_EQ(parse_xml(d, c.text.data(), c.text.size()), c.ok) << c.label;
    EXPECT_EQ(d.error, c.code) << c.label;
    // Cases with an empty expected tree check only the result and the code.
    if (c.ok && !c.tree.empty()) {
      EXPECT_EQ(outline(d), c.tree) << c.label;
    }
    if (!c.ok) {
      // After a failure the document must be empty, even when a declaration was read before the
      // error.
      EXPECT_EQ(outline(d), "-") << c.label << ": a failed reading leaves the document empty";
      EXPECT_FALSE(d.declaration) << c.label;
    }
  }
}

TEST(XmlReader, StopsAtTheLengthAndLeavesTheTextAlone) {
  // The bytes past the length would complete the document; the reader must not see them.
  const std::string text = "<abc><b>x</b></abc>";
  const std::string copy = text;
  xml_document d;
  // One byte short, the input ends inside the closing tag "</abc", giving code 23. The text must
  // also be left unchanged.
  EXPECT_FALSE(parse_xml(d, text.data(), text.size() - 1));
  EXPECT_EQ(d.error, "23");
  EXPECT_EQ(text, copy);
  // The same document object is read again: the new result replaces the old one and the error is
  // cleared.
  EXPECT_TRUE(parse_xml(d, text.data(), text.size()));
  EXPECT_EQ(outline(d), "abc{b{\"x\"}}") << "a failed document is read again";
  EXPECT_EQ(d.error, "");
  // A null pointer with length 0 counts as empty input. It succeeds and drops the previous root.
  EXPECT_TRUE(parse_xml(d, nullptr, 0));
  EXPECT_FALSE(d.root) << "a new reading replaces the content";
}

TEST(XmlReader, CloneIsDeep) {
  const std::string text = "<a k=1><b>x</b><c/></a>";
  xml_document d;
  ASSERT_TRUE(parse_xml(d, text.data(), text.size()));
  // The copy must remain printable after the original tree is destroyed.
  std::unique_ptr<I_XML_Variant> copy = d.root->clone();
  d.root.reset();
  EXPECT_EQ(outline(*copy), "a[k=1]{b{\"x\"} c/}");
}

// The buffer has one byte beyond `room`, filled with '#', to catch writes past the limit. A NUL is
// required only when the output is shorter than `room`. A return of 0 means the node did not fit.
std::string written(const I_XML_Variant& node, uint32_t room) {
  std::vector<char> buf(room + 1, '#');
  const uint32_t n = node.write(buf.data(), room);
  if (n && n < room) {
    EXPECT_EQ(buf[n], '\0') << "a NUL follows when room is left";
  }
  return std::string(buf.data(), n);
}

TEST(XmlWriter, PartExampleGoldenText) {
  const std::string text = "<?xml version=\"1.0\"?>\n<!-- top --><a><b>x</b><c/></a>";
  xml_document d;
  ASSERT_TRUE(parse_xml(d, text.data(), text.size()));
  char buf[256];
  // Texts get no newline; each element or empty element is followed by one. The top-level comment
  // is dropped.
  const uint32_t n = write_xml(sizeof buf, d, buf);
  EXPECT_EQ(std::string(buf, n), "<?xml version=\"1.0\"?>\n<a><b>x</b>\n<c/>\n</a>\n")
      << "top-level comments are never written";
  // Room equal to the written length is enough; one byte less writes nothing.
  EXPECT_EQ(write_xml(n, d, buf), n);
  EXPECT_EQ(write_xml(n - 1, d, buf), 0u);
  xml_document empty;
  EXPECT_EQ(write_xml(sizeof buf, empty, buf), 0u) << "no root, nothing written";
}

// `formula` is the smallest room each kind's check accepts.
struct RoomCase {
  const char* label;
  std::unique_ptr<I_XML_Variant> node;
  uint32_t formula;
  std::string text;
};

std::unique_ptr<I_XML_Variant> element_with(std::unique_ptr<I_XML_Variant> child,
                                            const std::string& name = "q") {
  auto e = std::make_unique<C_XML_normal>(name);
  e->append(std::move(child));
  return e;
}

// The formulas can exceed the written length. A comment needs 14 bytes of room for its 12, an
// empty element 10 for 8 and a bare element 15 for 14. Text, declaration and section need exactly
// their length.
TEST(XmlWriter, RoomChecksPerKind) {
  std::vector<RoomCase> cases;
  cases.push_back({"text", std::make_unique<C_XML_string>("0123456789"), 10, "0123456789"});
  cases.push_back({"declaration", std::make_unique<C_XML_flag>("v=\"1\""), 5 + 9,
                   "<?xml v=\"1\"?>\n"});
  cases.push_back({"comment", std::make_unique<C_XML_annotation>("note"), 4 + 10, "<!--note-->\n"});
  cases.push_back({"section", std::make_unique<C_XML_cdata>("data"), 4 + 13,
                   "<![CDATA[data]]>\n"});
  cases.push_back({"empty element", std::make_unique<C_XML_empty>("item"), 4 + 6, "<item/>\n"});
  cases.push_back({"empty element with attributes", std::make_unique<C_XML_empty>("item", "k=1"),
                   4 + 3 + 6, "<item k=1 />\n"});
  cases.push_back({"element", std::make_unique<C_XML_normal>("item"), 2 * 4 + 7,
                   "<item></item>\n"});
  cases.push_back({"element with attributes", std::make_unique<C_XML_normal>("item", "k=1"),
                   2 * 4 + 7 + 3 + 1, "<item k=1></item>\n"});
  cases.push_back({"element whose closing tag no longer fits",
                   element_with(std::make_unique<C_XML_string>("xxxx"), "a"), 12,
                   "<a>xxxx</a>\n"});
  for (RoomCase& c : cases) {
    EXPECT_EQ(written(*c.node, c.formula), c.text) << c.label;
    EXPECT_EQ(written(*c.node, c.formula - 1), "") << c.label;
    // One byte short inside two enclosing elements fails both.
    const uint32_t room = 6 + c.formula - 1;
    auto outer = element_with(element_with(c.node->clone()), "p");
    EXPECT_EQ(written(*outer, room), "") << c.label;
    EXPECT_EQ(written(*outer, 1024), "<p><q>" + c.text + "</q>\n</p>\n") << c.label;
  }
}

TEST(XmlWriter, EmptyTextChildAndNothingEscaped) {
  C_XML_normal e("u:Action", "xmlns:u=\"urn:x\"");
  // An empty argument still writes its open and close tags, and a number is written in decimal.
  e.append(make_argument("NewRemoteHost", ""));
  e.append(make_argument("NewExternalPort", 20800u));
  e.append(make_argument("Raw", "a&b<c>\"d\""));
  EXPECT_EQ(written(e, 4096),
            "<u:Action xmlns:u=\"urn:x\"><NewRemoteHost></NewRemoteHost>\n"
            "<NewExternalPort>20800</NewExternalPort>\n<Raw>a&b<c>\"d\"</Raw>\n</u:Action>\n");
  // append returns false for an empty element, which takes no children.
  EXPECT_FALSE(C_XML_empty("x").append(std::make_unique<C_XML_string>("t")))
      << "only elements get children";
}

TEST(XmlQueries, ChildTextFindChildOfAndFirstText) {
  const std::string text =
      "<r><!--c--><?xml v?><n><x/></n><n>second</n><m:Body>t<i>in</i></m:Body><e/></r>";
  xml_document d;
  ASSERT_TRUE(parse_xml(d, text.data(), text.size()));
  const C_XML_Token* r = d.root.get();

  // The first <n> holds only the element <x/>, so child_text passes it and returns the second
  // <n>'s text.
  const std::string* t = child_text(r, "n");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(*t, "second") << "a first same-named child without text is passed";
  EXPECT_EQ(child_text(r, "N"), nullptr) << "names compare exactly";

  // Neither name exists, so the fallback is the first child element. The comment and declaration
  // before it are skipped.
  const C_XML_Token* body = find_child_of({"s:Body", "SOAP-ENV:Body"}, r);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->name(), "n") << "the fallback is the first child element, never a comment";
  // The earlier name in the list wins, even though m:Body comes first in the document.
  EXPECT_EQ(find_child_of({"e", "m:Body"}, r)->name(), "e");
  body = find_child(r, "m:Body");
  ASSERT_NE(body, nullptr);
  ASSERT_NE(first_text(body), nullptr);
  EXPECT_EQ(*first_text(body), "t");
  EXPECT_EQ(first_text(find_child(r, "e")), nullptr) << "empty elements have no children";
  EXPECT_EQ(find_child(find_child(r, "e"), "x"), nullptr) << "queries look only below elements";

  const std::string only_markup = "<r><!--c--><![CDATA[d]]><?xml v?></r>";
  ASSERT_TRUE(parse_xml(d, only_markup.data(), only_markup.size()));
  // Only markup children give no fallback, and a null parent also yields null.
  EXPECT_EQ(find_child_of({"x"}, d.root.get()), nullptr);
  EXPECT_EQ(find_child_of({"x"}, nullptr), nullptr);
}

}  // namespace
}  // namespace livepeer
