#pragma once
// The machine identifier: "{8-4-4-4-12}" lower-case hexadecimal from the MD5 of the disk number
// and the first network adapter's address.
#include <cstdint>
#include <string>

namespace CLIENT {

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The first adapter's address. False when the adapter list cannot be read or does not fit
  // (more than 16 adapters), or holds none.
  virtual bool FirstAddress(uint8_t mac[6]) = 0;
};

// getifaddrs AF_PACKET: the first interface other than loopback, in interface-index order, with
// a 6-byte address.
class SystemAdapterSource : public AdapterSource {
 public:
  bool FirstAddress(uint8_t mac[6]) override;
};

// The identifier text is the disk number in decimal followed, without a separator, by the
// address as "%02x-%02x-%02x-%02x-%02x-%02x" when there is one. The digest covers the first L
// bytes of that text in UTF-16LE, L being its length in characters, so only the first half of
// the text counts: that is how the identifiers already stored were made.
std::string MakeMachineUid(uint64_t disk_number, AdapterSource& adapters);

}  // namespace CLIENT
