#pragma once
// The XML document functions shared by the bridge and the auto-updater: a file, a text or an HTTP
// address loaded into a holder, node texts by path, the root version, saving. They catch every
// failure themselves and answer false or empty text.
//
// Paths are the descendant searches of the platform DOM ("//root//ver_xml_url"); node text is all
// descendant text, joined and trimmed. Texts are UTF-8.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/xml_dom.h"

namespace Common {

struct XmlHolder {
  std::unique_ptr<platform::xml::Document> doc;  // empty until something was loaded
  bool loaded = false;
};

// Loads the file into a new document. A missing or malformed file leaves an empty document and
// is still true.
bool LoadXmlFile(const std::string& path, XmlHolder& holder);
// Parses the text into a new document; when it parsed, the document is also saved as
// "myData.xml" in the current folder. True.
bool LoadXmlText(XmlHolder& holder, const std::string& text);
// GETs the address and parses the body whatever its status or type; a body that is not XML, or
// is longer than 1 MiB, gives an empty document. False (and "loaded" cleared, the holder's
// document kept) when no response arrived within the time limit.
bool LoadXmlUrl(XmlHolder& holder, const std::string& url);
bool SaveXmlFile(const std::string& path, const platform::xml::Document& doc);
// Text of the first node the path selects; empty when there is none (or no document).
std::string GetNodeText(const XmlHolder& holder, const std::string& xpath);
// Attribute "ver" of "//root"; empty when there is none.
std::string GetRootVersion(const XmlHolder& holder);

// The time limit of LoadXmlUrl, about 10 s: it runs on the shell's thread. Tests shorten it.
void SetXmlUrlTimeoutMs(long ms);
constexpr size_t kXmlUrlMaxBody = 1 << 20;

}  // namespace Common
