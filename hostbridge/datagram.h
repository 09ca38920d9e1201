#pragma once
// Reading and writing control datagrams: a header, then the body of its command. No sockets here.
//
// The header is read from the first 15 bytes (the largest header with valid enum values) over the
// pre-fill {id -1, ORVO_DEFAULT, ACT_NULL}. Fields read before the bytes run out or stop making
// sense stay set; a cmd or act outside its enum leaves the field as it was. Bodies are parsed from
// the whole datagram, header bytes included, so that a body field 1 to 3 of varint type takes the
// header's value unless the body carries its own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "loader_server.pb.h"

namespace SESSION {

constexpr size_t kMaxDatagram = 1024;
constexpr size_t kHeaderWindow = 15;

struct HeaderFields {
  int64_t id = -1;
  ORVO::header::Command cmd = ORVO::header::ORVO_DEFAULT;
  ORVO::header::Action act = ORVO::header::ACT_NULL;
};

HeaderFields ReadHeader(const uint8_t* data, size_t size);

// Commands 5, 6, 7, 8 and 10 carry a body.
bool HasBody(ORVO::header::Command cmd);

// Parses `body` from the whole datagram; a parse that stops early keeps what it read.
void ParseBody(const uint8_t* data, size_t size, google::protobuf::MessageLite* body);

// A header-only datagram with all three fields set.
std::string WriteHeader(int64_t id, ORVO::header::Command cmd, ORVO::header::Action act);

}  // namespace SESSION
