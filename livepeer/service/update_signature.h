#pragma once
// The publisher check of the self-update package: an Ed25519 signature over the package's exact
// bytes, verified with the publisher's public key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace livepeer {

using update_key = std::array<uint8_t, 32>;
constexpr size_t kUpdateSignatureSize = 64;

// Reads a PEM public key file. False when it cannot be read or holds no Ed25519 key.
bool load_update_key(const std::string& path, update_key& key);

// True only for a 64-byte signature that verifies over `data` with `key`.
bool update_signature_valid(const update_key& key, const uint8_t* data, size_t length,
                            const uint8_t* signature, size_t signature_length);

}  // namespace livepeer
