/*
 * Each message body's archive lists its fields in wire order, so one function either writes a body
 * or reads one; the chain of && stops at the first field that does not fit.
 */
#include "peers/peer_messages.h"

namespace {

bool archive_rid(message_archive& a, rid& id) { return a.archive_bytes(id.bytes, 16); }

}  // namespace

bool id_peer_body::archive(message_archive& a) {
  return archive_rid(a, resource) && archive_peer_info(a, peer);
}

bool query_resource_body::archive(message_archive& a) {
  return archive_rid(a, resource) && archive_peer_info(a, asker) && a.archive_u32(tick) &&
         a.archive_u64(offset);
}

bool resource_reply_body::archive(message_archive& a) {
  return archive_rid(a, resource) && a.archive_bool(has) && archive_peer_info(a, holder) &&
         a.archive_u32(tick);
}

bool piece_request_body::archive(message_archive& a) {
  // The piece count is clamped before writing and after reading, as with peer_info, so the loop
  // runs at most kMaxRequestPieces times whatever count arrives.
  if (count > peer_protocol::kMaxRequestPieces) count = peer_protocol::kMaxRequestPieces;
  if (!archive_rid(a, resource) || !a.archive_id(sender) || !a.archive_u32(sequence) ||
      !a.archive_u32(tick) || !a.archive_u8(count) || !a.archive_f32(progress) ||
      !a.archive_f32(ratio))
    return false;
  if (count > peer_protocol::kMaxRequestPieces) count = peer_protocol::kMaxRequestPieces;
  for (int i = 0; i < count; ++i)
    if (!a.archive_u32(pieces[i])) return false;
  return true;
}

bool piece_data_body::archive(message_archive& a) {
  if (!archive_rid(a, resource) || !a.archive_id(sender) || !a.archive_u32(sequence) ||
      !a.archive_u32(tick) || !a.archive_u8(priority) || !a.archive_u32(index))
    return false;
  // Checked before and after: a longer piece is never written and never read into the buffer.
  if (length > peer_protocol::kPieceSize || !a.archive_u16(length) ||
      length > peer_protocol::kPieceSize)
    return false;
  // The 16-bit length is followed by exactly that many data bytes; e.g. a 952-byte tail piece
  // takes 2 + 952 bytes.
  return a.archive_bytes(data, length);
}
