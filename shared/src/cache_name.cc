/*
 * Names a cache file after a media address: the address, cut at its last '?', keeps the text from
 * its second-to-last '/' on, and that text's lower-case MD5 digits plus ".flv" are the name.
 */
#include "shared/cache_name.h"

#include "shared/md5.h"

namespace orvo {

std::string cache_name_source(std::string_view address) {
  size_t query = address.rfind('?');
  if (query != std::string_view::npos) address = address.substr(0, query);
  size_t file = address.rfind('/');
  if (file == std::string_view::npos) return std::string(address);
  size_t dir = file == 0 ? std::string_view::npos : address.rfind('/', file - 1);
  if (dir == std::string_view::npos) dir = 0;
  return std::string(address.substr(dir));
}

std::string cache_file_name(std::string_view address) {
  std::string source = cache_name_source(address);
  return md5_hex_lower(source.data(), source.size()) + ".flv";
}

}  // namespace orvo
