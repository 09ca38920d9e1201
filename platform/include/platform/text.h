#pragma once
// Text conversions. 8-bit texts inside the system are UTF-8; texts that arrive as GBK (code page
// 936) are converted with iconv; UTF-16 texts are char16_t. The process locale is never touched,
// and every call has its own converter, so any thread may call at any time.
#include <string>
#include <string_view>

namespace platform {

// GBK as code page 936 reads it (0x80 is U+20AC). Every invalid byte, and a double-byte
// sequence cut off at the end, becomes one U+FFFD; the rest of the text is kept.
std::u16string gbk_to_utf16(std::string_view gbk);
std::string gbk_to_utf8(std::string_view gbk);

// The other way: a character that GBK lacks, and an unpaired surrogate, becomes one "?".
std::string utf16_to_gbk(std::u16string_view text);
// The same from UTF-8, where each byte of text that is not UTF-8 becomes one "?" too.
std::string utf8_to_gbk(std::string_view text);

// Unpaired surrogates (UTF-16 side) and invalid sequences (UTF-8 side) become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);

// Case folding of ASCII letters only, so UTF-8 and GBK bytes are left as they are.
std::string ascii_lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

}  // namespace platform
