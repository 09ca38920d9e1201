// A version document from the update server: the bytes as a document text, the published version
// read from it and parsed, with the invariants the update check relies on. Every text that parses
// is saved as "myData.xml" in the current folder: run it in a folder of its own
// (testing/run_fuzzer.sh does).
#include <cstddef>
#include <cstdint>
#include <string>

#include "update_check.h"
#include "xml_document.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // the fetch keeps at most 1 MiB
  const std::string text(reinterpret_cast<const char*>(data), size);
  Common::XmlHolder holder;
  Check(Common::LoadXmlText(holder, text));
  Check(holder.loaded && holder.doc != nullptr);
  Common::GetRootVersion(holder);
  const std::string published = Common::GetNodeText(holder, "//Update//LastVersion");
  try {
    std::pair<int32_t, int32_t> v = CLIENT::ParseVersion(published);
    // Parsing is stable, and comparing with itself is never "newer".
    Check(CLIENT::ParseVersion(published) == v);
    Check(!CLIENT::IsNewerVersion(published, published));
  } catch (const CLIENT::VersionError&) {
  }
  // The raw bytes as a version text too.
  try {
    CLIENT::ParseVersion(text);
  } catch (const CLIENT::VersionError&) {
  }
  return 0;
}
