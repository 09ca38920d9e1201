#pragma once
// The TCP calls that the engine's HTTP clients share: resolving a host, a connect that a deadline
// or a stop flag can end, and the monotonic clock they measure time-outs with.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace socket_ops {

uint64_t monotonic_ms();

// The first IPv4 address of `host` (a dotted address is taken as it is, without a lookup).
// On failure `error` holds getaddrinfo's code.
bool resolve_ipv4(const std::string& host, uint16_t port, sockaddr_in& out, int& error);

// A TCP socket (close-on-exec) with 64 KiB send and receive buffers; -1 on failure.
int open_tcp();

// Connects `fd` without blocking longer than `timeout_ms`; polls in short slices so that `stop`
// (optional) ends the wait. The socket is left in blocking mode.
bool connect_with_deadline(int fd, const sockaddr_in& target, uint32_t timeout_ms,
                           const std::atomic<bool>* stop);

// Receive and send time-outs (SO_RCVTIMEO, SO_SNDTIMEO) in milliseconds; 0 leaves one unset.
void set_timeouts(int fd, uint32_t receive_ms, uint32_t send_ms);

// Every byte of `data`, with MSG_NOSIGNAL; false on the first failure (errno tells which).
bool send_all(int fd, const char* data, size_t size);

}  // namespace socket_ops
