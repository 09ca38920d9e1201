#pragma once
// AMF0 values and their codec: the typed value tree of RTMP command and data messages, a decoder
// from bytes, an encoder to bytes, the command form (name, first value, further values) and the
// diagnostics printed on standard output. Also the big-endian helpers all RTMP code uses.
//
// Ownership: every value is owned by exactly one holder (a container value, an amf_invoke, or the
// caller that decoded or built it); destroying a container destroys everything in it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/coding.h"

namespace livepeer {

// --- big-endian helpers ------------------------------------------------------------------------

inline uint16_t amf_read16(const uint8_t* p) { return orvo::DecodeFixed16BE(p); }
inline uint32_t amf_read24(const uint8_t* p) { return orvo::DecodeFixed24BE(p); }
inline uint32_t amf_read32(const uint8_t* p) { return orvo::DecodeFixed32BE(p); }
inline uint64_t amf_read64(const uint8_t* p) { return orvo::DecodeFixed64BE(p); }
inline double amf_read_double(const uint8_t* p) { return orvo::DecodeDoubleBE(p); }
inline void amf_write16(uint8_t* p, uint16_t v) { orvo::EncodeFixed16BE(p, v); }
inline void amf_write24(uint8_t* p, uint32_t v) { orvo::EncodeFixed24BE(p, v); }
inline void amf_write32(uint8_t* p, uint32_t v) { orvo::EncodeFixed32BE(p, v); }
inline void amf_write64(uint8_t* p, uint64_t v) { orvo::EncodeFixed64BE(p, v); }
inline void amf_write_double(uint8_t* p, double v) { orvo::EncodeDoubleBE(p, v); }
// Length (16 or 32 bits) then the bytes; the caller has checked the room (2 or 4 + size).
void amf_write_string16(uint8_t* p, const std::string& s);
void amf_write_string32(uint8_t* p, const std::string& s);

// --- values ------------------------------------------------------------------------------------

enum amf_marker : int {
  kAmfNumber = 0,
  kAmfBoolean = 1,
  kAmfString = 2,
  kAmfObject = 3,
  kAmfMovieClip = 4,
  kAmfNull = 5,
  kAmfUndefined = 6,
  kAmfReference = 7,
  kAmfEcmaArray = 8,
  kAmfObjectEnd = 9,  // never a value
  kAmfStrictArray = 10,
  kAmfDate = 11,
  kAmfLongString = 12,
};

class I_value {
 public:
  virtual ~I_value() = default;
  virtual int type() const = 0;  // the AMF0 marker
  I_value* self() { return this; }
  const I_value* self() const { return this; }
  virtual std::unique_ptr<I_value> clone() const = 0;
};

// The concrete value behind `v` when its type() is T's marker, else null.
template <class T>
T* amf_cast(I_value* v) {
  return v && v->type() == T::kType ? static_cast<T*>(v->self()) : nullptr;
}
template <class T>
const T* amf_cast(const I_value* v) {
  return v && v->type() == T::kType ? static_cast<const T*>(v->self()) : nullptr;
}

class _AMF_double final : public I_value {
 public:
  static constexpr int kType = kAmfNumber;
  explicit _AMF_double(double v = 0) : value(v) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_double>(value); }
  double value;
};

class _AMF_byte final : public I_value {
 public:
  static constexpr int kType = kAmfBoolean;
  explicit _AMF_byte(uint8_t v = 0) : value(v) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_byte>(value); }
  uint8_t value;  // any byte, kept as read
};

class _AMF_string final : public I_value {
 public:
  static constexpr int kType = kAmfString;
  explicit _AMF_string(std::string v = {}) : value(std::move(v)) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_string>(value); }
  std::string value;
};

class _AMF_movie_clip final : public I_value {
 public:
  static constexpr int kType = kAmfMovieClip;
  explicit _AMF_movie_clip(std::string v = {}) : value(std::move(v)) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_movie_clip>(value); }
  std::string value;
};

class _AMF_lstring final : public I_value {
 public:
  static constexpr int kType = kAmfLongString;
  explicit _AMF_lstring(std::string v = {}) : value(std::move(v)) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_lstring>(value); }
  std::string value;
};

class _AMF_null final : public I_value {
 public:
  static constexpr int kType = kAmfNull;
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_null>(); }
};

class _AMF_undefined final : public I_value {
 public:
  static constexpr int kType = kAmfUndefined;
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_undefined>(); }
};

class _AMF_reference final : public I_value {
 public:
  static constexpr int kType = kAmfReference;
  explicit _AMF_reference(uint16_t v = 0) : value(v) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override { return std::make_unique<_AMF_reference>(value); }
  uint16_t value;  // not resolved against anything
};

class _AMF_datetime final : public I_value {
 public:
  static constexpr int kType = kAmfDate;
  explicit _AMF_datetime(int64_t v = 0, int16_t tz = 0) : value(v), zone(tz) {}
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override {
    return std::make_unique<_AMF_datetime>(value, zone);
  }
  int64_t value;  // the 8 date bytes as a big-endian integer, so their bits survive a round trip
  int16_t zone;
};

// Name/value pairs in insertion order. Adding never replaces: a name may occur twice, and a
// lookup takes the first.
class amf_properties {
 public:
  using entry = std::pair<std::string, std::unique_ptr<I_value>>;
  void add(std::string name, std::unique_ptr<I_value> value) {
    entries_.emplace_back(std::move(name), std::move(value));
  }
  I_value* find(const std::string& name) const;
  const std::vector<entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

 protected:
  void copy_from(const amf_properties& other);

 private:
  std::vector<entry> entries_;
};

class _AMF_object final : public I_value, public amf_properties {
 public:
  static constexpr int kType = kAmfObject;
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override;
};

class _AMF_ECMA_array final : public I_value, public amf_properties {
 public:
  static constexpr int kType = kAmfEcmaArray;
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override;
  void add(std::string name, std::unique_ptr<I_value> value) {
    amf_properties::add(std::move(name), std::move(value));
    ++count;
  }
  uint32_t count = 0;  // one per property added
};

class _AMF_strict_array final : public I_value {
 public:
  static constexpr int kType = kAmfStrictArray;
  int type() const override { return kType; }
  std::unique_ptr<I_value> clone() const override;
  void add(std::unique_ptr<I_value> value) { elements.push_back(std::move(value)); }
  std::vector<std::unique_ptr<I_value>> elements;
};

// The body of an RTMP command or data message.
struct amf_invoke {
  std::string name;
  std::unique_ptr<I_value> first;  // by convention the transaction number; any value is accepted
  std::vector<std::unique_ptr<I_value>> further;
};

// --- codec ----------------------------------------------------------------------------------------

// Containers (objects, ECMA arrays, strict arrays) nested deeper than this fail to decode.
constexpr int kAmfMaxDepth = 64;

// One value from the start of the buffer; null on failure. `used` gets the bytes consumed.
std::unique_ptr<I_value> decode_amf_value(const uint8_t* data, size_t length, size_t* used);
// Bytes written; 0 when the value does not fit in `room` or has no encoding.
size_t encode_amf_value(const I_value& value, uint8_t* buffer, size_t room);
// Null unless the whole input is a name, a first value and further values that all decode.
std::unique_ptr<amf_invoke> decode_amf_invoke(const uint8_t* data, size_t length);
size_t encode_amf_invoke(const amf_invoke& invoke, uint8_t* buffer, size_t room);

// Diagnostics on standard output.
void print_amf_invoke(const amf_invoke& invoke);
void print_amf_value(int indent, const I_value& value);

}  // namespace livepeer
