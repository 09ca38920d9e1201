/*
 * Encodes and decodes node records and peer lists through message_archive, one function per record
 * serving both directions, and compares a record's observed address with its own addresses.
 */
#include "peers/peer_info.h"

#include "peers/message_archive.h"
#include "shared/coding.h"

uint32_t peer_info::id_word() const { return orvo::DecodeFixed32LE(node_id); }

namespace {

bool archive_address(message_archive& archive, peer_address& address) {
  return archive.archive_u32(address.ip) && archive.archive_u32(address.port_word);
}

}  // namespace

bool archive_peer_info(message_archive& archive, peer_info& info) {
  // Clamping before the count is written keeps it equal to the addresses that follow; clamping
  // again after reading keeps a count such as 200 from walking past the three slots.
  if (info.count > peer_info::kMaxAddresses) info.count = peer_info::kMaxAddresses;
  if (!archive.archive_id(info.node_id) || !archive_address(archive, info.observed) ||
      !archive.archive_u8(info.count))
    return false;
  if (info.count > peer_info::kMaxAddresses) info.count = peer_info::kMaxAddresses;
  for (int i = 0; i < info.count; ++i)
    if (!archive_address(archive, info.addresses[i])) return false;
  if (!archive.writing())
    for (int i = info.count; i < peer_info::kMaxAddresses; ++i) info.addresses[i] = peer_address{};
  return true;
}

bool archive_peer_list(message_archive& archive, peer_list& list) {
  if (list.count > peer_list::kMaxEntries) list.count = peer_list::kMaxEntries;
  if (!archive.archive_u8(list.count) || !archive.archive_id(list.id)) return false;
  if (list.count > peer_list::kMaxEntries) list.count = peer_list::kMaxEntries;
  for (int i = 0; i < list.count; ++i)
    if (!archive_peer_info(archive, list.entries[i])) return false;
  return true;
}

bool observed_is_own(const peer_info& info) {
  // With count 0 no address is compared, so a record without addresses never counts as its own.
  const int n = info.count < peer_info::kMaxAddresses ? info.count : peer_info::kMaxAddresses;
  for (int i = 0; i < n; ++i)
    if (info.addresses[i].ip == info.observed.ip &&
        info.addresses[i].port_word == info.observed.port_word)
      return true;
  return false;
}
