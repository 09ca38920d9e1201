#pragma once
// What the stream server keeps per video (movie) and per player connection, and the pure rules
// around them: the movie key, the FLV head length, the seek preamble and the HTTP answer header.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Scheme, host and last path segment of an address, query dropped: requests for the same file
// through other directories or with other queries share one movie.
std::string movie_key(std::string_view address);

// The FLV signature, version 1, audio and video, header size 9, then a previous-tag-size of 9.
inline constexpr uint8_t kSeekPreamble[13] = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00,
                                              0x00, 0x09, 0x00, 0x00, 0x00, 0x09};

// The length of the file head sent right after the HTTP header, decided on the first `held`
// bytes of a video of `video_size` bytes: 23 + the script tag's data size when byte 13 starts a
// script tag (0x12), else 13; never more than the video. Needs 17 bytes, or the whole video
// when it is shorter (missing bytes then count as no script tag).
uint32_t flv_head_length(const uint8_t* bytes, size_t held, uint64_t video_size);

// The fixed HTTP answer; Content-Length is the whole video's length, also for a seek.
std::string answer_header(uint64_t video_size);

// One player. The socket belongs to the connection until it is closed.
struct connection {
  connection() = default;
  connection(int socket_fd, uint32_t offset) : socket(socket_fd), position(offset), seek(offset != 0) {}

  int socket = -1;
  uint32_t position = 0;       // next byte of the video to send (wraps at 4 GiB)
  bool header_sent = false;    // the header (and head or preamble) is queued in `out`
  bool seek = false;           // asked from an offset; cleared when the preamble is prepared
  uint32_t stall_start = 0;    // tick of the first refused send since the last accepted; 0 none
  bool active = true;          // false once a newer request for the same movie arrived
  std::vector<uint8_t> head;   // the file head (or the preamble) sent after the header
  uint32_t head_length = 0;
  uint32_t head_collected = 0;
  bool head_decided = false;   // head_length is known
  // Header, head or preamble bytes that the socket has not taken yet; sent before any data.
  std::string out;
  size_t out_sent = 0;
};

struct movie {
  std::string url;                      // the first request's address, query included
  std::map<int, connection> connections;  // by socket
  uint64_t size = 0;                    // 0 until the engine knows it
};
