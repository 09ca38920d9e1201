// The live service's XML reader and writer on router descriptions: miniupnpd's own (captured
// once, livepeer/tests/data/miniupnpd_rootDesc.xml) and a generated one of about 100 KB (the
// same device with many services), in microseconds per document, beside TinyXML 2.6 parsing the
// same texts.
#include <tinyxml.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/xml_tree.h"

namespace {

using namespace livepeer::_HELPER_FUNCTION_::C_XML;
using bench_clock = std::chrono::steady_clock;

// Converts the total nanoseconds to microseconds per round: 2000000 ns over 400 rounds gives 5 us.
template <typename F>
double us_per_doc(int rounds, F&& run) {
  const auto t0 = bench_clock::now();
  for (int i = 0; i < rounds; ++i) run();
  const auto t1 = bench_clock::now();
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1000.0 /
         rounds;
}

// Repeats the service block until the padding plus the description reaches the size, which can
// overshoot by up to one block. The padding is inserted right after the 13-character serviceList
// opening tag.
std::string generated(const std::string& description, size_t size) {
  const std::string service =
      "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId><SCPDURL>/L3F.xml</SCPDURL>"
      "<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL></service>\n";
  std::string more;
  while (more.size() + description.size() < size) more += service;
  std::string out = description;
  out.insert(out.find("<serviceList>") + 13, more);
  return out;
}

}  // namespace

int main() {
  std::ifstream in(UPNP_BENCH_DATA "/miniupnpd_rootDesc.xml", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string small = s.str();
  if (small.empty()) {
    std::fprintf(stderr, "upnp_xml: no description at %s\n", UPNP_BENCH_DATA);
    return 1;
  }
  const std::string large = generated(small, 100 * 1024);
  std::printf("%-24s %8s %12s %12s %14s\n", "document", "bytes", "parse us", "write us",
              "TinyXML us");
  // The large document gets fewer rounds so each row takes a similar time.
  for (const auto& [name, text, rounds] :
       {std::make_tuple("miniupnpd description", &small, 20000),
        std::make_tuple("generated description", &large, 400)}) {
    // Parsed once up front; the write loop reuses this document.
    xml_document d;
    if (!parse_xml(d, text->data(), text->size())) {
      std::fprintf(stderr, "upnp_xml: %s does not read: %s\n", name, d.error.c_str());
      return 1;
    }
    std::vector<char> out(2 * text->size() + 64);
    // Feeding each result into a volatile keeps the timed calls from being optimised away.
    volatile uint32_t sink = 0;
    const double parse = us_per_doc(rounds, [&] {
      // A fresh document each round, so every parse starts from an empty tree.
      xml_document e;
      sink = sink + parse_xml(e, text->data(), text->size());
    });
    const double write = us_per_doc(rounds, [&] {
      sink = sink + write_xml(uint32_t(out.size()), d, out.data());
    });
    const double tiny = us_per_doc(rounds, [&] {
      TiXmlDocument t;
      t.Parse(text->c_str());
      sink = sink + !t.Error();
    });
    std::printf("%-24s %8zu %12.2f %12.2f %14.2f\n", name, text->size(), parse, write, tiny);
  }
  return 0;
}
