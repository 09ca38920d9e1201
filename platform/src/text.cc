/*
 * Converts text between GBK, UTF-16 and UTF-8, and compares or lowers ASCII letters. GBK goes
 * through iconv with little-endian UTF-16 as the pivot, held by a scoped descriptor; when no
 * converter opens, only ASCII is kept. The UTF-8 and UTF-16 steps are written by hand. Bad input
 * never stops a conversion: it becomes U+FFFD on the Unicode side or '?' on the GBK side.
 */
#include "platform/text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Picks one to four bytes by range: U+00E9 gives 0xC3 0xA9. Callers pass only values up to
// 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Owns one iconv descriptor, closed once in the destructor; copying is deleted for that reason. A
// failed open is kept as (iconv_t)-1, which ok() tests.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

std::u16string gbk_to_utf16(std::string_view gbk) {
  std::u16string out;
  if (gbk.empty()) return out;
  Iconv cv("UTF-16LE", "GBK");
  if (!cv.ok()) {
    // No GBK tables installed: keep ASCII, mark the rest.
    for (unsigned char c : gbk) out.push_back(c < 0x80 ? char16_t(c) : kReplacement);
    return out;
  }
  // One input byte never gives more than one UTF-16 unit.
  std::vector<char> buf(gbk.size() * 2 + 8);
  char* in = const_cast<char*>(gbk.data());
  size_t in_left = gbk.size();
  // Reassembles little-endian byte pairs from the output buffer into UTF-16 units; a lone trailing
  // byte is dropped.
  auto flush = [&](char* begin, char* end) {
    for (char* p = begin; p + 1 < end; p += 2)
      out.push_back(char16_t(uint8_t(p[0]) | (uint8_t(p[1]) << 8)));
  };
  // Each pass converts as much as fits, and errno is saved before flush can change it. EILSEQ
  // replaces and skips one byte. E2BIG repeats with a fresh buffer. A cut or any other error ends
  // the text with a single replacement.
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t r = iconv(cv.get(), &in, &in_left, &o, &o_left);
    int err = errno;
    flush(buf.data(), o);
    if (r != size_t(-1)) break;
    if (err == EILSEQ) {
      out.push_back(kReplacement);
      ++in;
      --in_left;
    } else if (err == EINVAL) {  // cut inside a double-byte character
      out.push_back(kReplacement);
      break;
    } else if (err != E2BIG) {
      out.push_back(kReplacement);
      break;
    }
  }
  return out;
}

std::string gbk_to_utf8(std::string_view gbk) { return utf16_to_utf8(gbk_to_utf16(gbk)); }

std::string utf16_to_gbk(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  std::string in_bytes;
  in_bytes.reserve(text.size() * 2);
  // Low byte first, to match the "UTF-16LE" the converter is opened with.
  for (char16_t u : text) {
    in_bytes.push_back(char(u & 0xFF));
    in_bytes.push_back(char(u >> 8));
  }
  Iconv cv("GBK", "UTF-16LE");
  // One UTF-16 unit never gives more than two GBK bytes.
  std::vector<char> buf(text.size() * 2 + 8);
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  while (in_left > 0) {
    size_t units_left = in_left / 2;
    size_t at = text.size() - units_left;
    if (!cv.ok()) {  // no GBK tables installed: keep ASCII
      out.push_back(text[at] < 0x80 ? char(text[at]) : '?');
      in += 2;
      in_left -= 2;
      continue;
    }
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t r = iconv(cv.get(), &in, &in_left, &o, &o_left);
    int err = errno;
    out.append(buf.data(), size_t(o - buf.data()));
    if (r != size_t(-1)) break;
    if (err == E2BIG) continue;
    // The character that could not be converted: a surrogate pair counts as one.
    at = text.size() - in_left / 2;
    size_t skip = 1;
    if (at + 1 < text.size() && text[at] >= 0xD800 && text[at] <= 0xDBFF && text[at + 1] >= 0xDC00 &&
        text[at + 1] <= 0xDFFF)
      skip = 2;
    out.push_back('?');
    in += 2 * skip;
    in_left -= std::min(in_left, 2 * skip);
  }
  return out;
}

std::string utf8_to_gbk(std::string_view text) {
  // Bytes that are not UTF-8 read as U+FFFD, which GBK lacks.
  return utf16_to_gbk(utf8_to_utf16(text));
}

// A high surrogate followed by a low one makes one code point: D83D DE00 gives 0x10000 + (0x3D <<
// 10) + 0x200 = 0x1F600. A surrogate without its partner becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      uint32_t lo = text[++i];
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// The lead byte sets the length and the payload bits. min rejects overlong forms: C0 80 decodes to
// 0, which is below 0x80. On any bad sequence only the lead byte is replaced and the scan resumes
// at the next byte, so a valid character right after a broken one survives.
std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c = uint8_t(text[i]);
    uint32_t cp;
    size_t len;
    uint32_t min;
    if (c < 0x80) {
      cp = c, len = 1, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    bool ok = i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      uint8_t t = uint8_t(text[i + k]);
      if ((t & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (t & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Only A-Z is folded, so bytes of UTF-8 characters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform
