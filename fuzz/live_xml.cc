// Any bytes through the service's XML reader; what it reads is written, read again and written
// again, which must give the same text, unless the tree holds what the writer cannot say back
// (it escapes nothing). Never reads past the input: the input buffer is exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/xml_tree.h"

namespace {

using namespace livepeer::_HELPER_FUNCTION_::C_XML;

void check(bool ok) {
  if (!ok) abort();
}

bool ends_with(const std::string& s, char c) { return !s.empty() && s.back() == c; }

// A name or attribute text ending in "/" is written as an empty element; a comment ending in "-"
// runs into its own end.
bool unwritable(const I_XML_Variant& node) {
  if (node.type() != I_XML_Variant::kMarkup) return false;
  const auto& t = static_cast<const C_XML_Token&>(node);
  switch (t.kind()) {
    case I_XML_Token_Variant::kComment:
      return ends_with(t.attributes(), '-');
    case I_XML_Token_Variant::kEmptyElement:
      return ends_with(t.name(), '/');
    case I_XML_Token_Variant::kElement:
      if (ends_with(t.name(), '/') || ends_with(t.attributes(), '/')) return true;
      for (const auto& c : t.child_nodes())
        if (unwritable(*c)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xml_document d;
  if (!parse_xml(d, reinterpret_cast<const char*>(data), size)) {
    check(!d.root && !d.declaration && d.comments.empty());
    return 0;
  }
  check(d.error.empty());
  if (!d.root) return 0;
  // Every node writes at most twice its read size plus a little.
  std::vector<char> first(2 * size + 64);
  const uint32_t n = write_xml(uint32_t(first.size()), d, first.data());
  check(n > 0);
  xml_document again;
  if (!parse_xml(again, first.data(), n)) {
    check(unwritable(*d.root));
    return 0;
  }
  std::vector<char> second(first.size());
  const uint32_t m = write_xml(uint32_t(second.size()), again, second.data());
  check(m == n && std::memcmp(first.data(), second.data(), n) == 0);
  return 0;
}
