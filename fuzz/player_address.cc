// The address of a player's request as the stream server reads it: the movie key that groups
// requests for one video and the name of its file in the cache folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "movie.h"
#include "shared/cache_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const std::string key = movie_key(address);
  // Without a path the key repeats the host ("http://h" -> "http://h/h"): longer, but stable.
  if (key.size() > 2 * address.size() + 1 || key.find('?') != std::string::npos) abort();
  // Another query on the same address is the same movie.
  const std::string_view bare = address.substr(0, address.find('?'));
  if (movie_key(std::string(bare) + "?x=1") != key) abort();

  const std::string name = orvo::cache_file_name(address);
  if (name.size() != 36 || name.compare(32, 4, ".flv") != 0) abort();
  for (size_t i = 0; i < 32; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) abort();
  }
  if (orvo::cache_name_source(address).size() > address.size() + 1) abort();
  return 0;
}
