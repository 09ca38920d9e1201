// Segment images built from any bytes: a table that the storage must refuse or keep inside its
// buffer, then blocks and block runs put in at the frames the table names.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "module/segment_format.h"
#include "module/storage.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > (1u << 20)) return 0;
  const uint8_t* plan = data;
  const uint8_t* file = data + 4;
  const int32_t len = int32_t(size - 4);

  std::unique_ptr<livepeer::I_storage> st(livepeer::create_storage());
  st->add(1, 0);
  livepeer::I_file* f = st->get(1);
  // The image is sized from the input (its own length, or off by the plan's first byte).
  const int32_t alloc = (plan[0] & 1) ? len : len + int8_t(plan[1]);
  if (alloc <= 0 || !f->alloc(alloc)) return 0;
  const bool described = f->set_header(file, len, livepeer::peer_id{});
  livepeer::segment_table t;
  if (!described) {
    check(f->bitmap() == nullptr && f->index_of(0) == -1);
    return 0;
  }
  check(livepeer::read_segment_table(file, size_t(len), &t) == livepeer::table_status::ok);
  check(t.total == alloc && f->header_size() == t.header_length);
  const livepeer::segment_bitmap* bm = f->bitmap();
  check(bm && bm->bit_count == t.n);

  for (int32_t i = 0; i < t.n && i < 4096; ++i) {
    const int64_t frame = f->frame_of(i);
    const int32_t at = f->index_of(frame);
    check(at >= 0 && at <= i);
    int32_t blen = -1;
    const uint8_t* b = f->block_data(frame, &blen);
    check(b && blen >= 0 && b >= f->buffer() && b + blen <= f->buffer() + f->total_size());
    // The block's bytes from the input when it has them, else its own bytes again.
    const int64_t start = t.block_start(at);
    const std::vector<uint8_t> src = start + blen <= len
                                         ? std::vector<uint8_t>(file + start, file + start + blen)
                                         : std::vector<uint8_t>(b, b + blen);
    check(f->put_block(frame, src.data(), blen, livepeer::peer_id{}));
    check(!f->put_block(frame, src.data(), blen + 1, livepeer::peer_id{}));
    check(bm->set_count <= bm->bit_count);
  }
  const int32_t runs = plan[2] % 8;
  for (int32_t k = 0; k < runs && t.n > 0; ++k) {
    const int32_t first = int32_t(plan[3] * (k + 1)) % t.n;
    const int32_t n = int32_t(int8_t(plan[(k % 2) + 1]));
    int32_t rlen = -1;
    const uint8_t* run = f->blocks_data(f->frame_of(first), n, &rlen);
    if (!run) continue;
    check(n >= 1 && rlen >= 0 && run + rlen <= f->buffer() + f->total_size());
    const std::vector<uint8_t> copy(run, run + rlen);
    check(f->put_blocks(f->frame_of(first), n, copy.data(), rlen));
  }
  return 0;
}
