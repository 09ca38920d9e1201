// Settings texts from servers: any bytes, with and without comment prefixes, then every section
// walked the way components read them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/config_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  livepeer::C_config_parser parser;
  if (size > 0 && (data[0] & 1)) {
    parser.add_comment_prefix("#");
    parser.add_comment_prefix("//");
  }
  parser.parse(uint32_t(size), reinterpret_cast<const char*>(data));
  for (const char* name : {"", "RULES", "PARAM", "DATA"}) {
    livepeer::C_config_session* s = parser.get_section(name);
    if (!s) continue;
    livepeer::C_config_session copy(static_cast<const livepeer::I_config_session&>(*s));
    size_t keys = 0;
    for (const std::string* k = s->first_key(); k; k = s->next_key(*k)) {
      if (++keys > size + 1) abort();  // a walk that does not end
      (void)s->get_int(*k, 0);
      if (copy.get_string(*k, "\x01") != s->get_string(*k, "")) abort();
    }
  }
  // A second text replaces the first completely.
  parser.parse(3, "a=1");
  if (parser.get_section("RULES") || !parser.get_section("")) abort();
  return 0;
}
