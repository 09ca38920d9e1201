// An update file list from the update server: the bytes as a document, the lists walked as the
// engine walks them, every entry's attributes read, its package path normalised and its names
// checked, with the invariants the engine relies on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "checked_decompress.h"
#include "platform/xml_dom.h"
#include "update_xml.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

const char* const kLists[] = {"/root/client/common", "/root/client/orvolive/filelist",
                              "/root/client/va/filelist"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // the list fetch keeps at most 1 MiB
  const std::string text(reinterpret_cast<const char*>(data), size);
  TiXmlDocument doc;
  if (!platform::xml::parse_text(doc, text)) return 0;  // nested too deeply: refused
  using namespace OrvoAutoUpdateCore;
  GetValue(doc, "/root/client/downloadpackage");
  // A path taken from the input too.
  GetValue(doc, text.substr(0, 64));
  for (const char* list : kLists) {
    TiXmlElement* element = FindByPath(doc, list);
    const int n = ChildCount(element);
    Check(NthChild(element, n) == nullptr);
    for (int i = 0; i < n; ++i) {
      TiXmlElement* entry = NthChild(element, i);
      Check(entry != nullptr);
      const std::string path = NormalizeUrlPath(GetAttribute(entry, "path"));
      Check(path.empty() || path.back() == '/');
      Check(path.find('\\') == std::string::npos);
      for (const char* attribute : {"name", "unzip_name"}) {
        const std::string name = GetAttribute(entry, attribute);
        if (!IsContainedName(name)) continue;
        // A contained name is relative and has no ".." component, whatever its separators.
        Check(name[0] != '/' && name[0] != '\\');
        size_t start = 0;
        for (;;) {
          size_t end = name.find_first_of("/\\", start);
          Check(name.substr(start, end == std::string::npos ? std::string::npos : end - start) !=
                "..");
          if (end == std::string::npos) break;
          start = end + 1;
        }
      }
      UrlEncode(GetAttribute(entry, "md5"));
    }
  }
  return 0;
}
