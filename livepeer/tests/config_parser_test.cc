/*
 * Tests how C_config_parser turns length-bounded text into named sections, each a C_config_session
 * of key/value pairs. get_section looks a section up by its trimmed header name, and the root
 * section has the empty name. A section's keys are walked in order with first_key and next_key.
 * The table test gives each case a fresh parser, adds any comment prefixes before parse, then
 * checks every expected section's exact contents and that each listed name is missing. Further
 * tests cover reparsing, very long input, get_int conversion, key order and copying a section
 * through I_config_session.
 */
#include "net/config_parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace livepeer {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every key and value of a section, in key order, through the interface.
Pairs contents(const I_config_session& s) {
  // The walk starts at first_key and asks next_key for the key after the current one until it
  // returns null; "<absent>" would mark a key the walk yields but get_string cannot find, so a
  // mismatch shows in the comparison.
  Pairs out;
  for (const std::string* k = s.first_key(); k; k = s.next_key(*k))
    out.emplace_back(*k, s.get_string(*k, "<absent>"));
  return out;
}

// sections holds the expected pairs of each named section in walk order; absent lists names whose
// get_section must be null; with comment_prefixes empty, comment-like lines parse as ordinary
// keys.
struct ParseCase {
  const char* label;
  std::string text;
  std::vector<std::pair<std::string, Pairs>> sections;
  std::vector<std::string> absent;
  std::vector<std::string> comment_prefixes = {};
};

TEST(ConfigParser, ParseTable) {
  // For example, "closing another name" shows that [/OTHER] does not close RULES, so k=v stays in
  // RULES and no root section is ever made, while "repeated section" shows that a reopened [S]
  // merges with the first one and its later a=4 replaces a=1.
  const std::vector<ParseCase> cases = {
      {"root key with blanks", "a = 1 \n", {{"", {{"a", "1"}}}}, {}},
      {"section closed", "[RULES]\ndelay_limit=7000\n[/RULES]\nx=1\n",
       {{"RULES", {{"delay_limit", "7000"}}}, {"", {{"x", "1"}}}}, {}},
      {"closing another name", "[RULES]\n[/OTHER]\nk=v\n", {{"RULES", {{"k", "v"}}}}, {""}},
      {"closing with blanks", "[S]\n[/  S ]\nk=1\n", {{"S", {}}, {"", {{"k", "1"}}}}, {}},
      {"closing first", "[/]\n", {{"", {}}}, {}},
      {"closing a name first", "[/S]\nk=1\n", {{"", {{"k", "1"}}}}, {"S"}},
      {"key without value", "just a key  \n", {{"", {{"just a key", ""}}}}, {}},
      {"equals before header", "[a=b]\n", {{"", {{"[a", "b]"}}}}, {"a"}},
      {"value keeps later equals", "k = a = b\n=v\n", {{"", {{"", "v"}, {"k", "a = b"}}}}, {}},
      {"CR LF and last line without LF", "[S]\r\nk = v \r\nlast=tail",
       {{"S", {{"k", "v"}, {"last", "tail"}}}}, {""}},
      {"lone CR stays inside a line", "a=1\rb=2\n", {{"", {{"a", "1\rb=2"}}}}, {}},
      {"NUL ends the text", std::string("k=v\0ignored\nx=1\n", 16), {{"", {{"k", "v"}}}}, {}},
      {"NUL at the start", std::string("\0k=v\n", 5), {}, {""}},
      {"all blanks", "\t\v\f key\t=\tval\f\r\n  \n", {{"", {{"key", "val"}}}}, {}},
      {"repeated section", "[S]\na=1\n[T]\nb=2\n[S]\nc=3\na=4\n",
       {{"S", {{"a", "4"}, {"c", "3"}}}, {"T", {{"b", "2"}}}}, {""}},
      {"header name trimmed to the last bracket", "[  x y  ] junk\n[a]b]\nk=1\n",
       {{"x y", {}}, {"a]b", {{"k", "1"}}}}, {""}},
      {"empty header is the root", "[]\nk=v\n", {{"", {{"k", "v"}}}}, {}},
      {"brackets alone", "[\n]\n", {{"", {{"[", ""}, {"]", ""}}}}, {}},
      {"nothing", "", {}, {""}},
      {"no prefixes: comments are keys", "# c=1\n// d\n",
       {{"", {{"# c", "1"}, {"// d", ""}}}}, {}},
      {"comment prefixes after blanks", "  # c=1\n// d=2\n;e=3\n[#S]\n#[T]\n",
       {{"", {{";e", "3"}}}, {"#S", {}}}, {"T"}, {"#", "//"}},
  };
  // A new parser per case keeps sections and prefixes from leaking between cases; parse is
  // expected to return true for every case, odd ones included.
  for (const ParseCase& c : cases) {
    C_config_parser parser;
    for (const std::string& p : c.comment_prefixes) parser.add_comment_prefix(p);
    // The length is passed explicitly, yet the NUL cases show that text after an embedded NUL is
    // dropped even when it lies within that length.
    EXPECT_TRUE(parser.parse(uint32_t(c.text.size()), c.text.data())) << c.label;
    for (const auto& [name, pairs] : c.sections) {
      C_config_session* s = parser.get_section(name);
      ASSERT_NE(s, nullptr) << c.label << ": section [" << name << "]";
      // name() must match the trimmed header, e.g. "x y" for "[  x y  ] junk".
      EXPECT_EQ(s->name(), name) << c.label;
      EXPECT_EQ(contents(*s), pairs) << c.label << ": section [" << name << "]";
    }
    for (const std::string& name : c.absent)
      EXPECT_EQ(parser.get_section(name), nullptr) << c.label << ": section [" << name << "]";
  }
}

// A second parse must drop every section of the first, not merge into them.
TEST(ConfigParser, ReparseForgetsEverySection) {
  C_config_parser parser;
  const std::string first = "[A]\nk=1\n[B]\nk=2\n";
  parser.parse(uint32_t(first.size()), first.data());
  ASSERT_NE(parser.get_section("A"), nullptr);
  const std::string second = "k=3\n";
  parser.parse(uint32_t(second.size()), second.data());
  EXPECT_EQ(parser.get_section("A"), nullptr);
  EXPECT_EQ(parser.get_section("B"), nullptr);
  ASSERT_NE(parser.get_section(""), nullptr);
  EXPECT_EQ(parser.get_section("")->get_int("k", 0), 3);
  // The length counts, not a terminating NUL.
  parser.parse(3, "x=1y=2");
  // With length 3 only "x=1" is read, so x is "1" rather than "1y=2".
  EXPECT_EQ(parser.get_section("")->get_string("x", ""), "1");
}

// A 1 MiB value and lines of a million '[' and 100000 ']' must parse; lines without '=' or a
// closing bracket become keys with empty values.
TEST(ConfigParser, LongLineAndDenseInput) {
  std::string text = "[S]\nbig=" + std::string(1 << 20, 'v') + "\n" + std::string(1 << 20, '[') +
                     "\n" + std::string(100000, ']') + "\nk=1";
  C_config_parser parser;
  parser.parse(uint32_t(text.size()), text.data());
  C_config_session* s = parser.get_section("S");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->get_string("big", "").size(), size_t(1) << 20);
  EXPECT_EQ(s->get_int("k", 0), 1);
  // Four keys: big, k, and the two bracket-only lines as keys.
  EXPECT_EQ(contents(*s).size(), 4u);
}

// get_int reads a leading integer with optional blanks and sign, stops at the first non-digit,
// gives 0 when no digits follow (not the default) and clamps to the int32 range; the default is
// used only for a missing key.
TEST(ConfigSession, GetIntAndGetString) {
  C_config_session s("S");
  struct Case {
    const char* value;
    int32_t expected;
  };
  const Case cases[] = {
      {"12abc", 12},          {"abc", 0},           {" -7", -7},         {"+5", 5},
      {"", 0},                {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX},
      {"-2147483649", INT32_MIN}, {"99999999999999999999999", INT32_MAX},
  };
  for (const Case& c : cases) {
    // set on the same key replaces its value, so each case sees only its own value.
    s.set("k", c.value);
    EXPECT_EQ(s.get_int("k", 42), c.expected) << c.value;
  }
  EXPECT_EQ(s.get_int("absent", 42), 42);
  EXPECT_EQ(s.get_string("absent", "dflt"), "dflt");
  s.set("k", "");
  EXPECT_EQ(s.get_string("k", "dflt"), "");  // present but empty is not absent
}

// Keys are walked in unsigned byte order: digits and upper case, then '_', then lower case, then
// bytes above 0x7F.
TEST(ConfigSession, KeyWalkInUnsignedByteOrder) {
  C_config_session s("S");
  EXPECT_EQ(s.first_key(), nullptr);
  EXPECT_EQ(s.next_key("x"), nullptr);
  for (const char* k : {"\xe4\xb8\xad", "a", "B", "_", "A1"}) s.set(k, "v");
  std::vector<std::string> keys;
  for (const std::string* k = s.first_key(); k; k = s.next_key(*k)) keys.push_back(*k);
  EXPECT_EQ(keys, (std::vector<std::string>{"A1", "B", "_", "a", "\xe4\xb8\xad"}));
  EXPECT_EQ(s.next_key("\xe4\xb8\xad"), nullptr);
  // next_key with a key that is not in the section returns null even though a later key exists.
  EXPECT_EQ(s.next_key("Z"), nullptr);  // between keys, but not in the section
}

// Constructing a C_config_session from the interface copies the name and every pair, so the copy
// keeps its data after the parser's sections are dropped.
TEST(ConfigSession, CopyThroughTheInterface) {
  C_config_parser parser;
  const std::string text = "[RULES]\ndelay_limit=7000\ndelay_last=300000\nflag\n";
  parser.parse(uint32_t(text.size()), text.data());
  const I_config_session& rules = *parser.get_section("RULES");
  C_config_session copy(rules);
  EXPECT_EQ(copy.name(), "RULES");
  EXPECT_EQ(contents(copy), contents(rules));
  // delay_limit, delay_last and flag, the last with an empty value.
  EXPECT_EQ(contents(copy).size(), 3u);
  // The copy outlives the parser's sections.
  parser.parse(0, "");
  EXPECT_EQ(copy.get_int("delay_limit", 5000), 7000);

  // Copying a section with no keys yields a section whose walk is empty.
  C_config_session empty_copy(static_cast<const I_config_session&>(C_config_session("")));
  EXPECT_EQ(empty_copy.first_key(), nullptr);
}

}  // namespace
}  // namespace livepeer
