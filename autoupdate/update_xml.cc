/*
 * Implements the OrvoAutoUpdateCore helpers: loading and downloading XML into a TinyXML document,
 * walking it by slash-separated element paths, and reading values and attributes. It also has
 * small text tools for package paths, MD5 digests and URL encoding. FindByPath and GetValue build
 * on ChildByName, which searches an element together with its siblings. DownloadXml writes the
 * fetched body to a fixed file under the application data folder and parses it through
 * LoadXmlDocument. None of the functions keeps state between calls.
 */
#include "update_xml.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "md5_checksum.h"
#include "platform/http_client.h"
#include "platform/shell_folders.h"
#include "platform/xml_dom.h"
#include "shared/hex.h"
#include "xml_document.h"

namespace OrvoAutoUpdateCore {

bool LoadXmlDocument(const std::string& path, TiXmlDocument& doc) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file also empties `doc`, so no earlier content stays.
  if (!in) {
    doc.Clear();
    return false;
  }
  std::stringstream read;
  read << in.rdbuf();
  // Line ends as TinyXML's own file loading has them: CR LF and a lone CR become LF.
  std::string text;
  const std::string raw = read.str();
  // Example: "a\r\nb\rc" becomes "a\nb\nc"; the LF after a CR is skipped, so a CR LF pair yields
  // one LF.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text += raw[i];
    } else {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
  // Success needs both a true parse result and no error flag on the document.
  return platform::xml::parse_text(doc, text) && !doc.Error();
}

bool DownloadXml(TiXmlDocument& doc, const std::string& url) {
  const std::string folder = platform::join_path(platform::app_data_folder(), "\\Orvo\\Client");
  platform::create_folders(folder);
  const std::string target = folder + "/web_update.xml";
  // Removed first, so a failed fetch leaves no old list behind. A body that is written but fails
  // to parse stays on disk.
  std::remove(target.c_str());
  platform::http::Options options;
  options.connect_timeout_ms = 60000;
  options.total_timeout_ms = 120000;
  options.max_body = Common::kXmlUrlMaxBody;
  platform::http::Response r = platform::http::get(url, options);
  // A transport failure or any status outside 200-299 returns here, before the file is created.
  if (!r.ok || r.status < 200 || r.status > 299) return false;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(target.c_str(), "wb"), std::fclose);
  // A short write counts as failure.
  if (!f || std::fwrite(r.body.data(), 1, r.body.size(), f.get()) != r.body.size()) return false;
  if (std::fflush(f.get()) != 0) return false;
  // Closed before loading so the parser reads the complete, flushed file.
  f.reset();
  return LoadXmlDocument(target, doc);
}

TiXmlElement* ChildByName(TiXmlElement* element, const std::string& name) {
  if (element == nullptr) return nullptr;
  TiXmlNode* parent = element->Parent();
  // Starting from the parent's first element child makes the search cover siblings before
  // `element` too. Without a parent it starts at `element` itself.
  TiXmlElement* e = parent ? parent->FirstChildElement() : element;
  for (; e != nullptr; e = e->NextSiblingElement())
    if (e->ValueStr() == name) return e;
  return nullptr;
}

TiXmlElement* FindByPath(TiXmlDocument& doc, const std::string& path) {
  TiXmlElement* current = doc.FirstChildElement();
  // The first character, normally "/", is dropped unchecked. Each segment before a "/" is looked
  // up among `current` and its siblings, and the walk then moves to that element's first element
  // child. Example: "/root/" finds root, moves to its first child, then looks for an element named
  // "", so the result is null.
  std::string rest = path.empty() ? path : path.substr(1);
  for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
    TiXmlElement* found = ChildByName(current, rest.substr(0, slash));
    if (found == nullptr) return nullptr;
    current = found->FirstChildElement();
    rest.erase(0, slash + 1);
  }
  return ChildByName(current, rest);
}

int ChildCount(const TiXmlElement* element) {
  int n = 0;
  if (element != nullptr)
    for (const TiXmlElement* e = element->FirstChildElement(); e; e = e->NextSiblingElement()) ++n;
  return n;
}

TiXmlElement* NthChild(TiXmlElement* element, int n) {
  if (element == nullptr || n < 0) return nullptr;
  TiXmlElement* e = element->FirstChildElement();
  for (; e != nullptr && n > 0; --n) e = e->NextSiblingElement();
  return e;
}

std::string GetValue(TiXmlDocument& doc, const std::string& path) {
  const TiXmlElement* e = FindByPath(doc, path);
  if (e == nullptr) return std::string();
  // Any attribute at all switches to "value": an element with only other attributes gives "", even
  // when it has text.
  if (e->FirstAttribute() != nullptr) return GetAttribute(e, "value");
  // TinyXML's GetText gives text only when the first child is a text node, so an element opening
  // with a child element yields "".
  const char* text = e->GetText();
  return text ? text : std::string();
}

std::string GetAttribute(const TiXmlElement* element, const std::string& name) {
  const char* value = element ? element->Attribute(name.c_str()) : nullptr;
  return value ? value : std::string();
}

std::string NormalizeUrlPath(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  // Checked after the backslash swap, so ".\" also gives "".
  if (p.empty() || p == "./") return std::string();
  if (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  // `p` is never empty here: "" and "./" returned above, and erasing a leading "./" from anything
  // longer leaves at least one character.
  if (p.back() != '/') p += '/';
  return p;
}

bool FileMd5(const std::string& path, std::string& digest) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  struct stat st;
  // Folders and other non-regular files are refused, and `digest` is left untouched on every
  // failure.
  if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::vector<unsigned char> data(size_t(st.st_size));
  // An empty file skips fread and hashes zero bytes.
  size_t got = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), f.get());
  if (std::ferror(f.get())) return false;
  digest = Common::CMD5Checksum().HexDigest(data.data(), got);
  return true;
}

std::string StringMd5(const std::string& text) {
  const char* bytes = text.c_str();
  // The length stops at the first NUL, so "abc\0def" hashes as "abc".
  return Common::CMD5Checksum().HexDigest(bytes, std::char_traits<char>::length(bytes));
}

bool FileMd5Equals(const std::string& path, const std::string& expected) {
  std::string digest;
  return FileMd5(path, digest) && digest == expected;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  // Bytes are read unsigned, so values above 0x7F become two hex digits, for example 0xE4 as
  // "%E4".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += orvo::hex_upper(&c, 1);
    }
  }
  return out;
}

}  // namespace OrvoAutoUpdateCore
