#pragma once
// The name of a video's file in the cache folder, the same for the stream server (which hands it
// to the engine with each new download) and the engine (which names its files by it): the 32
// lower-case hexadecimal digits of the MD5 of "/" + last directory + "/" + file name of the
// address, then ".flv". A partial file adds ".core.tmp".
#include <string>
#include <string_view>

namespace orvo {

// The address is cut at its last "?". The file part is the text from the last "/" on; the last
// directory is the text before that "/" from its own last "/" on (from the start when there is
// none). For "scheme://host/a/b/c.flv?x=1" the hashed text is "/b/c.flv"; for
// "scheme://host/c.flv" it is "/host/c.flv". An address without "/" is hashed whole.
std::string cache_file_name(std::string_view address);

// The hashed text alone (what cache_file_name digests), for callers that log or test it.
std::string cache_name_source(std::string_view address);

}  // namespace orvo
