/*
 * Checks the GBK converters against tables of inputs. Each row is labelled so that a failing
 * EXPECT_EQ names its case, and the UTF-16 test also feeds its own output back through
 * gbk_to_utf16.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, Utf16ToGbk) {
  const struct {
    const char* what;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"empty", u"", ""},
      {"ascii", u"dir/a.flv", "dir/a.flv"},
      {"cjk", u"奥沃", "\xB0\xC2\xCE\xD6"},
      {"not in gbk, one ? per character", u"a\U0001F600b\uD55Cc", "a?b?c"},
      {"lone high surrogate in the middle", std::u16string(u"x") + char16_t(0xD800) + u"y", "x?y"},
      {"lone low surrogate", std::u16string(1, char16_t(0xDC00)) + u"z", "?z"},
      {"lone high surrogate at the end", std::u16string(u"q") + char16_t(0xDBFF), "q?"},
  };
  // A surrogate pair such as U+1F600 counts as one character and gives one '?'. Each lone
  // surrogate gives its own '?', whether it stands at the start, in the middle or at the end.
  for (const auto& c : cases) EXPECT_EQ(platform::utf16_to_gbk(c.in), c.out) << c.what;
  // Round trip through the reading side.
  EXPECT_EQ(platform::gbk_to_utf16(platform::utf16_to_gbk(u"用来判断奥沃客户端是否已经安装")),
            u"用来判断奥沃客户端是否已经安装");
}

TEST(Text, Utf8ToGbk) {
  const std::pair<std::string, std::string> cases[] = {
      {"3.1 \xE5\xA5\xBD\xCE\xA9", "3.1 \xBA\xC3\xA6\xB8"},  // 好Ω
      {"a\xF0\x9F\x98\x80" "b", "a?b"},                      // not in GBK: one ? per character
      {"x\xFFy", "x?y"},                                       // not UTF-8
      {"\xE4\xBD", "??"},                                     // cut inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(platform::utf8_to_gbk(c.first), c.second) << c.first;
}

}  // namespace
