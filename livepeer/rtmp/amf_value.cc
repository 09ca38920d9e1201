/*
 * Turns AMF0 bytes into a tree of owned I_value objects and turns such trees back into bytes, and
 * handles the command form and the printed diagnostics. Decoding is recursive: decode reads one
 * value by its marker byte, and decode_pairs reads the name/value bodies of objects and ECMA
 * arrays, passing depth down so that kAmfMaxDepth caps nesting. Encoding mirrors this through
 * encode_amf_value and encode_pairs, which write into a caller buffer and return 0 when anything
 * does not fit. Every decoded string and property name is cut at its first zero byte.
 */
#include "rtmp/amf_value.h"

#include <cinttypes>
#include <cstring>
#include <string_view>

#include "platform/log.h"

namespace livepeer {

// The copy is skipped for an empty string, so only the two length bytes are written.
void amf_write_string16(uint8_t* p, const std::string& s) {
  amf_write16(p, uint16_t(s.size()));
  if (!s.empty()) std::memcpy(p + 2, s.data(), s.size());
}

void amf_write_string32(uint8_t* p, const std::string& s) {
  amf_write32(p, uint32_t(s.size()));
  if (!s.empty()) std::memcpy(p + 4, s.data(), s.size());
}

// A linear scan that returns the first matching entry, since duplicate names are kept; the pointer
// is not owned and is null when the name is absent.
I_value* amf_properties::find(const std::string& name) const {
  for (const entry& e : entries_) {
    if (e.first == name) return e.second.get();
  }
  return nullptr;
}

// Appends deep clones after any existing entries; the clone methods call it on a fresh container,
// so the copy matches the source.
void amf_properties::copy_from(const amf_properties& other) {
  for (const entry& e : other.entries_) add(e.first, e.second->clone());
}

std::unique_ptr<I_value> _AMF_object::clone() const {
  auto copy = std::make_unique<_AMF_object>();
  copy->copy_from(*this);
  return copy;
}

std::unique_ptr<I_value> _AMF_ECMA_array::clone() const {
  auto copy = std::make_unique<_AMF_ECMA_array>();
  copy->copy_from(*this);
  // copy_from adds through amf_properties::add, which does not count, so the count is copied
  // explicitly and stays whatever the source held.
  copy->count = count;
  return copy;
}

std::unique_ptr<I_value> _AMF_strict_array::clone() const {
  auto copy = std::make_unique<_AMF_strict_array>();
  for (const auto& e : elements) copy->add(e->clone());
  return copy;
}

namespace {

// Up to the first zero byte, as a zero-terminated copy would read it.
std::string text_of(const uint8_t* p, size_t n) {
  // The search is bounded by n, so a string without a zero byte is taken whole.
  const void* zero = std::memchr(p, 0, n);
  if (zero) n = size_t(static_cast<const uint8_t*>(zero) - p);
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Reads three bytes; every caller has checked that three remain.
bool is_end(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == kAmfObjectEnd; }

std::unique_ptr<I_value> decode(const uint8_t* p, size_t len, size_t* used, int depth);

// Pairs from `pos` up to and including the end marker. `add` takes each pair.
template <class Container>
bool decode_pairs(const uint8_t* p, size_t len, size_t pos, size_t* used, int depth,
                  Container& out) {
  // Each pass reads one name, one value and then looks for the end marker. Example: body 00 01 'a'
  // 05 00 00 09 gives name "a" and a null value, and used is the position after the 09.
  for (;;) {
    // pos never passes len, so this subtraction cannot wrap.
    if (len - pos < 2) return false;
    const size_t name_len = amf_read16(p + pos);
    // The name, and at least a marker and the next three bytes after it.
    if (uint64_t(len - pos) < uint64_t(name_len) + 2 + 3) return false;
    std::string name = text_of(p + pos + 2, name_len);
    pos += 2 + name_len;
    size_t value_used = 0;
    // The value is decoded one level deeper, so nested containers reach the depth limit.
    std::unique_ptr<I_value> value = decode(p + pos, len - pos, &value_used, depth + 1);
    if (!value) return false;
    pos += value_used;
    out.add(std::move(name), std::move(value));
    // is_end needs three bytes; a body that stops without its end marker fails.
    if (len - pos < 3) return false;
    if (is_end(p + pos)) {
      *used = pos + 3;
      return true;
    }
  }
}

std::unique_ptr<I_value> decode(const uint8_t* p, size_t len, size_t* used, int depth) {
  // Empty input has no marker and fails.
  if (len == 0) return nullptr;
  const int marker = p[0];
  switch (marker) {
    // A marker and an 8-byte big-endian double, 9 bytes in all.
    case kAmfNumber:
      if (len < 9) return nullptr;
      *used = 9;
      return std::make_unique<_AMF_double>(amf_read_double(p + 1));
    case kAmfBoolean:
      if (len < 2) return nullptr;
      *used = 2;
      return std::make_unique<_AMF_byte>(p[1]);
    case kAmfString:
    case kAmfMovieClip: {
      if (len < 3) return nullptr;
      // The length is widened to 64 bits so that 3 + n cannot overflow when compared with len.
      const uint64_t n = amf_read16(p + 1);
      if (len < 3 + n) return nullptr;
      *used = size_t(3 + n);
      // used still covers all n bytes even when text_of stops early at a zero byte.
      std::string s = text_of(p + 3, size_t(n));
      if (marker == kAmfString) return std::make_unique<_AMF_string>(std::move(s));
      return std::make_unique<_AMF_movie_clip>(std::move(s));
    }
    case kAmfLongString: {
      if (len < 5) return nullptr;
      const uint64_t n = amf_read32(p + 1);
      if (len < 5 + n) return nullptr;
      *used = size_t(5 + n);
      return std::make_unique<_AMF_lstring>(text_of(p + 5, size_t(n)));
    }
    case kAmfNull:
      *used = 1;
      return std::make_unique<_AMF_null>();
    case kAmfUndefined:
      *used = 1;
      return std::make_unique<_AMF_undefined>();
    case kAmfReference:
      if (len < 3) return nullptr;
      *used = 3;
      return std::make_unique<_AMF_reference>(amf_read16(p + 1));
    // Marker, 8 value bytes and 2 zone bytes; the zone bytes are counted in used, but the zone is
    // built as 0.
    case kAmfDate:
      if (len < 11) return nullptr;
      *used = 11;
      return std::make_unique<_AMF_datetime>(int64_t(amf_read64(p + 1)), 0);
    case kAmfObject: {
      // At least a marker and an end marker (4 bytes), and only below the nesting limit.
      if (len < 4 || depth >= kAmfMaxDepth) return nullptr;
      auto obj = std::make_unique<_AMF_object>();
      if (is_end(p + 1)) {
        *used = 4;
        return obj;
      }
      // The pairs start after the one marker byte; used counts from p, so it includes the marker.
      if (!decode_pairs(p, len, 1, used, depth, *obj)) return nullptr;
      return obj;
    }
    case kAmfEcmaArray: {
      // A marker, a 4-byte count and at least an end marker at offset 5.
      if (len < 8 || depth >= kAmfMaxDepth) return nullptr;
      auto arr = std::make_unique<_AMF_ECMA_array>();  // the count field is not trusted
      if (is_end(p + 5)) {
        *used = 8;
        return arr;
      }
      // Each pair goes through the array's own add, so its count ends equal to the number of pairs
      // decoded.
      if (!decode_pairs(p, len, 5, used, depth, *arr)) return nullptr;
      return arr;
    }
    case kAmfStrictArray: {
      // A marker and a 4-byte element count; with a count of 0, used is 5.
      if (len < 5 || depth >= kAmfMaxDepth) return nullptr;
      const uint32_t count = amf_read32(p + 1);
      platform::out_printf("(strict array)%d", int(count));
      auto arr = std::make_unique<_AMF_strict_array>();
      size_t pos = 5;
      // Every element takes at least one byte, so a false count runs out of input quickly.
      for (uint32_t i = 0; i < count; ++i) {
        size_t n = 0;
        std::unique_ptr<I_value> v = decode(p + pos, len - pos, &n, depth + 1);
        if (!v) return nullptr;
        arr->add(std::move(v));
        pos += n;
      }
      *used = pos;
      return arr;
    }
    default:  // the object end (9) and unknown markers are failures
      return nullptr;
  }
}

// Pairs start at pos and are followed by 00 00 09; the result is the total length from b. Example:
// an empty object is its marker at b[0] plus three bytes, so 4 is returned.
size_t encode_pairs(const amf_properties& props, uint8_t* b, size_t room, size_t pos) {
  for (const auto& e : props.entries()) {
    const std::string& name = e.first;
    // pos never exceeds room, so room - pos is the space still free.
    if (name.size() > 0xFFFF || room - pos < 2 + name.size()) return 0;
    amf_write_string16(b + pos, name);
    pos += 2 + name.size();
    const size_t n = encode_amf_value(*e.second, b + pos, room - pos);
    if (n == 0) return 0;
    pos += n;
  }
  if (room - pos < 3) return 0;
  b[pos] = 0;
  b[pos + 1] = 0;
  b[pos + 2] = kAmfObjectEnd;
  return pos + 3;
}

}  // namespace

std::unique_ptr<I_value> decode_amf_value(const uint8_t* data, size_t length, size_t* used) {
  size_t n = 0;
  // Null data gives null without reading anything.
  std::unique_ptr<I_value> v = data ? decode(data, length, &n, 0) : nullptr;
  if (used) *used = v ? n : 0;
  return v;
}

size_t encode_amf_value(const I_value& value, uint8_t* b, size_t room) {
  // The marker is written before any size check, so a failed encode may leave partial bytes in the
  // buffer.
  if (room == 0 || !b) return 0;
  b[0] = uint8_t(value.type());
  switch (value.type()) {
    case kAmfNumber:
      if (room < 9) return 0;
      amf_write_double(b + 1, amf_cast<_AMF_double>(&value)->value);
      return 9;
    case kAmfBoolean:
      if (room < 2) return 0;
      b[1] = amf_cast<_AMF_byte>(&value)->value;
      return 2;
    case kAmfString:
    case kAmfMovieClip: {
      const std::string& s = value.type() == kAmfString ? amf_cast<_AMF_string>(&value)->value
                                                        : amf_cast<_AMF_movie_clip>(&value)->value;
      if (s.size() > 0xFFFF || room < 3 + s.size()) return 0;
      amf_write_string16(b + 1, s);
      return 3 + s.size();
    }
    case kAmfLongString: {
      const std::string& s = amf_cast<_AMF_lstring>(&value)->value;
      if (s.size() > 0xFFFFFFFFu || room < 5 + s.size()) return 0;
      amf_write_string32(b + 1, s);
      return 5 + s.size();
    }
    case kAmfNull:
    case kAmfUndefined:
      return 1;
    case kAmfReference:
      if (room < 3) return 0;
      amf_write16(b + 1, amf_cast<_AMF_reference>(&value)->value);
      return 3;
    case kAmfDate: {
      if (room < 11) return 0;
      const _AMF_datetime* d = amf_cast<_AMF_datetime>(&value);
      amf_write64(b + 1, uint64_t(d->value));
      amf_write16(b + 9, uint16_t(d->zone));
      return 11;
    }
    case kAmfObject:
      return encode_pairs(*amf_cast<_AMF_object>(&value), b, room, 1);
    case kAmfEcmaArray: {
      // The stored count is written, not the number of entries, so a count set by hand goes out
      // unchanged.
      if (room < 8) return 0;
      const _AMF_ECMA_array* a = amf_cast<_AMF_ECMA_array>(&value);
      amf_write32(b + 1, a->count);
      return encode_pairs(*a, b, room, 5);
    }
    case kAmfStrictArray: {
      if (room < 5) return 0;
      const _AMF_strict_array* a = amf_cast<_AMF_strict_array>(&value);
      if (a->elements.size() > 0xFFFFFFFFu) return 0;
      amf_write32(b + 1, uint32_t(a->elements.size()));
      size_t pos = 5;
      for (const auto& e : a->elements) {
        const size_t n = encode_amf_value(*e, b + pos, room - pos);
        if (n == 0) return 0;
        pos += n;
      }
      return pos;
    }
    default:
      return 0;
  }
}

// The name must carry a string marker, a first value is required, and further values are read
// until the input is used up exactly. Example: 02 00 04 'play' 05 gives the name "play" and a null
// first value.
std::unique_ptr<amf_invoke> decode_amf_invoke(const uint8_t* data, size_t length) {
  if (!data || length < 3 || data[0] != kAmfString) return nullptr;
  const size_t name_len = amf_read16(data + 1);
  // length is at least 3 here, so length - 3 cannot wrap.
  if (length - 3 < name_len) return nullptr;
  auto inv = std::make_unique<amf_invoke>();
  inv->name = text_of(data + 3, name_len);
  size_t pos = 3 + name_len;
  size_t n = 0;
  inv->first = decode_amf_value(data + pos, length - pos, &n);
  if (!inv->first) return nullptr;
  pos += n;
  while (pos < length) {
    std::unique_ptr<I_value> v = decode_amf_value(data + pos, length - pos, &n);
    if (!v) return nullptr;
    inv->further.push_back(std::move(v));
    pos += n;
  }
  return inv;
}

size_t encode_amf_invoke(const amf_invoke& invoke, uint8_t* b, size_t room) {
  // Without a first value nothing is written and 0 is returned.
  if (!b || !invoke.first || invoke.name.size() > 0xFFFF || room < 3 + invoke.name.size())
    return 0;
  b[0] = kAmfString;
  amf_write_string16(b + 1, invoke.name);
  size_t pos = 3 + invoke.name.size();
  size_t n = encode_amf_value(*invoke.first, b + pos, room - pos);
  if (n == 0) return 0;
  pos += n;
  for (const auto& v : invoke.further) {
    // A null further value fails the whole encode.
    if (!v) return 0;
    n = encode_amf_value(*v, b + pos, room - pos);
    if (n == 0) return 0;
    pos += n;
  }
  return pos;
}

void print_amf_invoke(const amf_invoke& invoke) {
  platform::out_printf("\n(Invoke name)%s:", invoke.name.c_str());
  if (invoke.first) print_amf_value(2, *invoke.first);
  for (const auto& v : invoke.further) {
    if (v) print_amf_value(2, *v);
  }
}

// Each value starts on a new line indented by indent spaces; nested entries go 2 or 4 deeper, and
// unknown types print only the newline and indent.
void print_amf_value(int indent, const I_value& value) {
  if (indent < 0) indent = 0;
  platform::out_printf("\n%*s", indent, "");
  switch (value.type()) {
    case kAmfNumber:
      platform::out_printf("%lf", amf_cast<_AMF_double>(&value)->value);
      break;
    case kAmfBoolean:
      platform::out_printf("(boolean)0x%.2X", unsigned(amf_cast<_AMF_byte>(&value)->value));
      break;
    case kAmfString:
      platform::out_printf("\"%s\"", amf_cast<_AMF_string>(&value)->value.c_str());
      break;
    case kAmfObject: {
      platform::out_printf("(objects):");
      int i = 0;
      for (const auto& e : amf_cast<_AMF_object>(&value)->entries()) {
        platform::out_printf("\n%*s(object_%.2d name)%s :", indent + 2, "", i++, e.first.c_str());
        print_amf_value(indent + 4, *e.second);
      }
      break;
    }
    case kAmfMovieClip:
      platform::out_printf("(movie_clip)\"%s\"", amf_cast<_AMF_movie_clip>(&value)->value.c_str());
      break;
    case kAmfNull:
      platform::out_printf("(null)");
      break;
    case kAmfUndefined:
      platform::out_printf("(undefined)");
      break;
    case kAmfReference:
      platform::out_printf("(reference)0x%.4X", unsigned(amf_cast<_AMF_reference>(&value)->value));
      break;
    case kAmfEcmaArray:
      platform::out_printf("(ECMA):");
      for (const auto& e : amf_cast<_AMF_ECMA_array>(&value)->entries()) {
        platform::out_printf("\n%*s%s :", indent + 2, "", e.first.c_str());
        print_amf_value(indent + 4, *e.second);
      }
      break;
    case kAmfStrictArray:
      platform::out_printf("(%s)", "strict array:");
      for (const auto& e : amf_cast<_AMF_strict_array>(&value)->elements)
        print_amf_value(indent + 2, *e);
      break;
    case kAmfDate: {
      const _AMF_datetime* d = amf_cast<_AMF_datetime>(&value);
      platform::out_printf("(datetime)%" PRId64 ":%d", d->value, int(d->zone));
      break;
    }
    case kAmfLongString:
      platform::out_printf("(long string)%s", amf_cast<_AMF_lstring>(&value)->value.c_str());
      break;
    default:
      break;
  }
}

}  // namespace livepeer
