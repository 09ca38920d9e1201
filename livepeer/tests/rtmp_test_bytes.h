/*
 * Turns spaced hex text into byte vectors and back, so tests can write expected RTMP bytes
 * readably and print mismatches in the same form. player_commands() builds each recorded command
 * body through bytes() and pairs it with the number of server messages a test should expect in
 * reply. The whole table is parsed again on every call.
 */
#pragma once
// Byte helpers for the RTMP tests, and the command bodies real players send.
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace livepeer {
namespace rtmp_test {

// "03 00 0a" -> bytes; blanks anywhere are ignored.
inline std::vector<uint8_t> bytes(const std::string& hex_text) {
  std::vector<uint8_t> out;
  // hi holds the first digit of a pending pair, or -1 when none is pending; a digit still pending
  // at the end of the text is dropped.
  int hi = -1;
  for (char ch : hex_text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    // Digits map to 0-9 and letters of either case to 10-15 through tolower, so "0A" and "0a" give
    // the same byte.
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                                                               : std::tolower(ch) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      // The first digit of a pair is the high nibble: "3F" gives 3*16 + 15 = 63.
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Inverse of bytes(): uppercase pairs separated by single spaces with no trailing blank, and an
// empty string for no bytes, so {3, 0, 10} prints as "03 00 0A".
inline std::string hex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

// Command bodies (type 20) as ffmpeg and rtmpdump sent them to the service, each with the number
// of messages the server answers it with.
struct player_command {
  std::string name;
  std::vector<uint8_t> body;
  // How many messages the server sends back for this body; zero marks commands it takes without a
  // reply.
  size_t answers;
};

inline std::vector<player_command> player_commands() {
  return {
      {"ffmpeg connect", bytes(
             "02 00 07 63 6F 6E 6E 65 63 74 00 3F F0 00 00 00 00 00 00 03 00 03 61 70 70 02 00 04 70 72 "
             "6F 67 00 08 66 6C 61 73 68 56 65 72 02 00 0D 4C 4E 58 20 39 2C 30 2C 31 32 34 2C 32 00 05 "
             "74 63 55 72 6C 02 00 1B 72 74 6D 70 3A 2F 2F 31 32 37 2E 30 2E 30 2E 31 3A 31 39 33 36 31 "
             "2F 70 72 6F 67 00 04 66 70 61 64 01 00 00 0C 63 61 70 61 62 69 6C 69 74 69 65 73 00 40 2E "
             "00 00 00 00 00 00 00 0B 61 75 64 69 6F 43 6F 64 65 63 73 00 40 AF CE 00 00 00 00 00 00 0B "
             "76 69 64 65 6F 43 6F 64 65 63 73 00 40 6F 80 00 00 00 00 00 00 0D 76 69 64 65 6F 46 75 6E "
             "63 74 69 6F 6E 00 3F F0 00 00 00 00 00 00 00 00 09 "), 1},
      {"ffmpeg createStream", bytes(
             "02 00 0C 63 72 65 61 74 65 53 74 72 65 61 6D 00 40 00 00 00 00 00 00 00 05 "), 1},
      {"ffmpeg getStreamLength", bytes(
             "02 00 0F 67 65 74 53 74 72 65 61 6D 4C 65 6E 67 74 68 00 40 08 00 00 00 00 00 00 05 02 00 "
             "04 6C 69 76 65 "), 0},
      {"ffmpeg play", bytes(
             "02 00 04 70 6C 61 79 00 40 10 00 00 00 00 00 00 05 02 00 04 6C 69 76 65 00 C0 9F 40 00 00 "
             "00 00 00 "), 1},
      {"rtmpdump connect", bytes(
             "02 00 07 63 6F 6E 6E 65 63 74 00 3F F0 00 00 00 00 00 00 03 00 03 61 70 70 02 00 04 70 72 "
             "6F 67 00 08 66 6C 61 73 68 56 65 72 02 00 0E 4C 4E 58 20 31 30 2C 30 2C 33 32 2C 31 38 00 "
             "05 74 63 55 72 6C 02 00 1B 72 74 6D 70 3A 2F 2F 31 32 37 2E 30 2E 30 2E 31 3A 31 39 33 36 "
             "32 2F 70 72 6F 67 00 04 66 70 61 64 01 00 00 0C 63 61 70 61 62 69 6C 69 74 69 65 73 00 40 "
             "2E 00 00 00 00 00 00 00 0B 61 75 64 69 6F 43 6F 64 65 63 73 00 40 A8 EE 00 00 00 00 00 00 "
             "0B 76 69 64 65 6F 43 6F 64 65 63 73 00 40 6F 80 00 00 00 00 00 00 0D 76 69 64 65 6F 46 75 "
             "6E 63 74 69 6F 6E 00 3F F0 00 00 00 00 00 00 00 00 09 "), 1},
      {"rtmpdump createStream", bytes(
             "02 00 0C 63 72 65 61 74 65 53 74 72 65 61 6D 00 40 00 00 00 00 00 00 00 05 "), 1},
      {"rtmpdump FCSubscribe", bytes(
             "02 00 0B 46 43 53 75 62 73 63 72 69 62 65 00 40 08 00 00 00 00 00 00 05 02 00 04 6C 69 76 "
             "65 "), 0},
      {"rtmpdump play", bytes(
             "02 00 04 70 6C 61 79 00 40 10 00 00 00 00 00 00 05 02 00 04 6C 69 76 65 00 C0 8F 40 00 00 "
             "00 00 00 00 40 8F 40 00 00 00 00 00 "), 1},
  };
}

}  // namespace rtmp_test
}  // namespace livepeer
