/*
 * Reads, sizes and writes single fields of generated messages. The readers start just after the
 * field's key has been consumed: they check the wire type, then pull the value out of the shared
 * Reader, whose cursor moves on for the next field. The writers append key and value to a Writer.
 * Lengths usually go out before their contents, so a size function has to count exactly the bytes
 * that its writing counterpart produces, including which default values are left out. Outside map
 * entries the writers leave nothing out, so skipping a default field is up to the caller.
 */
#include "formats/protobuf_gen.h"

#include <cstring>

namespace dovek_formats::protobuf::gen {

namespace {

// Accepts both forms of a repeated varint field: a length-delimited run appends every element in
// it, while a plain varint appends one. An empty run appends nothing. Elements appended before a
// failure stay in `v`.
template <class V, class Read>
void read_repeated(Reader& r, WireType type, std::vector<V>& v, Read one) {
  if (type == WireType::LengthDelimited) {
    r.delimited([&] { v.push_back(one(r.varint())); });
    return;
  }
  Reader::expect(type, WireType::Varint);
  v.push_back(one(r.varint()));
}

// A negative int32 arrives sign-extended to 64 bits, so the upper half is dropped:
// 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF, which is -1.
int32_t low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

void read_bool(Reader& r, WireType type, bool& v) {
  Reader::expect(type, WireType::Varint);
  // Any nonzero varint counts as true, not just 1.
  v = r.varint() != 0;
}
void read_int32(Reader& r, WireType type, int32_t& v) {
  Reader::expect(type, WireType::Varint);
  v = low32(r.varint());
}
void read_uint32(Reader& r, WireType type, uint32_t& v) {
  Reader::expect(type, WireType::Varint);
  v = static_cast<uint32_t>(r.varint());
}
void read_int64(Reader& r, WireType type, int64_t& v) {
  Reader::expect(type, WireType::Varint);
  v = static_cast<int64_t>(r.varint());
}
void read_uint64(Reader& r, WireType type, uint64_t& v) {
  Reader::expect(type, WireType::Varint);
  v = r.varint();
}
void read_double(Reader& r, WireType type, double& v) {
  Reader::expect(type, WireType::SixtyFourBit);
  uint64_t bits = r.fixed64();
  // Copies the bit pattern; a cast would convert the integer's numeric value instead.
  std::memcpy(&v, &bits, 8);
}
void read_string(Reader& r, WireType type, std::string& v) { protobuf::read_bytes(r, type, v, /*utf8=*/true); }
void read_bytes(Reader& r, WireType type, std::string& v) { protobuf::read_bytes(r, type, v, /*utf8=*/false); }

void read_int32s(Reader& r, WireType type, std::vector<int32_t>& v) { read_repeated(r, type, v, low32); }
void read_uint32s(Reader& r, WireType type, std::vector<uint32_t>& v) {
  read_repeated(r, type, v, [](uint64_t x) { return static_cast<uint32_t>(x); });
}
void read_int64s(Reader& r, WireType type, std::vector<int64_t>& v) {
  read_repeated(r, type, v, [](uint64_t x) { return static_cast<int64_t>(x); });
}
void read_uint64s(Reader& r, WireType type, std::vector<uint64_t>& v) {
  read_repeated(r, type, v, [](uint64_t x) { return x; });
}
void read_bools(Reader& r, WireType type, std::vector<bool>& v) {
  read_repeated(r, type, v, [](uint64_t x) { return x != 0; });
}

// `key` and `value` must point to the types their read functions cast to. A part absent from the
// entry keeps what the caller put there, so both should start at their defaults. Either part may
// come first, and the entry spends one level of the nesting budget.
void read_map_entry(Reader& r, WireType type, void* key, ReadFn read_key, void* value, ReadFn read_value) {
  Reader::expect(type, WireType::LengthDelimited);
  r.nested([&] {
    auto [n, t] = r.key();
    if (n == 1) read_key(r, t, key);
    else if (n == 2) read_value(r, t, value);
    else r.skip(n, t);
  });
}
void read_string_any(Reader& r, WireType type, void* v) { read_string(r, type, *static_cast<std::string*>(v)); }
void read_int32_any(Reader& r, WireType type, void* v) { read_int32(r, type, *static_cast<int32_t*>(v)); }
void read_uint64_any(Reader& r, WireType type, void* v) { read_uint64(r, type, *static_cast<uint64_t*>(v)); }
void read_bool_any(Reader& r, WireType type, void* v) { read_bool(r, type, *static_cast<bool*>(v)); }

// When this member is already held, the new occurrence merges into it in place, and a failure
// leaves it partly merged. Otherwise a fresh message is decoded on the side, so a failure leaves
// the current member untouched.
void read_oneof_message(Reader& r, WireType type, Oneof& o, uint32_t number, const ValueOps& ops,
                        const MessageTable& t) {
  if (void* held = o.get(number)) return merge_nested(held, t, r, type);
  void* fresh = ops.create();
  try {
    merge_nested(fresh, t, r, type);
  } catch (...) {
    // `o` does not own the fresh message until `adopt`, so it has to be freed here before the
    // error travels on.
    ops.destroy(fresh);
    throw;
  }
  o.adopt(number, ops, fresh);
}

// Decodes into a local first, because `emplace` discards the current member; a failed read
// therefore changes nothing. The other scalar oneof readers keep the same order.
void read_oneof_string(Reader& r, WireType type, Oneof& o, uint32_t number) {
  std::string v;
  read_string(r, type, v);
  *static_cast<std::string*>(o.emplace(number, kStringValue)) = std::move(v);
}
void read_oneof_uint64(Reader& r, WireType type, Oneof& o, uint32_t number) {
  uint64_t v = 0;
  read_uint64(r, type, v);
  *static_cast<uint64_t*>(o.emplace(number, kUInt64Value)) = v;
}
void read_oneof_int32(Reader& r, WireType type, Oneof& o, uint32_t number) {
  int32_t v = 0;
  read_int32(r, type, v);
  *static_cast<int32_t*>(o.emplace(number, kInt32Value)) = v;
}
void read_oneof_bool(Reader& r, WireType type, Oneof& o, uint32_t number) {
  bool v = false;
  read_bool(r, type, v);
  *static_cast<bool*>(o.emplace(number, kBoolValue)) = v;
}

// Writes `v` even when it is zero. A signed value must already be widened to 64 bits by the
// caller.
void put_varint(Writer& w, uint32_t number, uint64_t v) {
  w.key(number, WireType::Varint);
  w.varint(v);
}
void put_double(Writer& w, uint32_t number, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  w.key(number, WireType::SixtyFourBit);
  w.fixed64(bits);
}
void put_bytes(Writer& w, uint32_t number, std::string_view v) {
  w.key(number, WireType::LengthDelimited);
  w.bytes(v);
}
void put_message(Writer& w, uint32_t number, const void* msg, const MessageTable& t) {
  w.key(number, WireType::LengthDelimited);
  if (w.lengths_after()) {
    // One byte is held for the length and filled in by `end_nested`; a body of 128 bytes or more
    // needs a longer length and takes its slow path.
    size_t mark = w.begin_nested();
    encode_body(msg, t, w);
    w.end_nested(mark);
    return;
  }
  // The length is committed before the body, so the size pass and the encoder must agree to the
  // byte.
  w.varint(encoded_size(msg, t));
  encode_body(msg, t, w);
}
// Counts key, length and body: a 200-byte body in field 1 takes 1 + 2 + 200 = 203 bytes.
size_t size_message(uint32_t number, const void* msg, const MessageTable& t) {
  size_t n = encoded_size(msg, t);
  return key_size(number) + varint_size(n) + n;
}

namespace {
// An empty key counts as zero bytes, matching the `k.empty()` tests in the entry writers.
size_t entry_key_size(const std::string& k) { return k.empty() ? 0 : size_bytes(1, k); }
}  // namespace

// For field 3 with key "a" and value "bc", the body is 3 + 4 = 7 bytes and the whole entry 1 + 1 +
// 7 = 9. With both empty, the entry is still written, with a body length of 0.
size_t size_map_entry_string_string(uint32_t number, const std::string& k, const std::string& v) {
  size_t body = entry_key_size(k) + (v.empty() ? 0 : size_bytes(2, v));
  return key_size(number) + varint_size(body) + body;
}
void put_map_entry_string_string(Writer& w, uint32_t number, const std::string& k, const std::string& v) {
  w.key(number, WireType::LengthDelimited);
  // Must stay the same sum as `body` in the size function above, and match the two conditions
  // below.
  w.varint(entry_key_size(k) + (v.empty() ? 0 : size_bytes(2, v)));
  if (!k.empty()) put_bytes(w, 1, k);
  if (!v.empty()) put_bytes(w, 2, v);
}

// A message value whose encoding is empty is left out, as a default value is.
size_t size_map_entry_string_message(uint32_t number, const std::string& k, const void* v, const MessageTable& t) {
  size_t n = encoded_size(v, t);
  size_t body = entry_key_size(k) + (n == 0 ? 0 : key_size(2) + varint_size(n) + n);
  return key_size(number) + varint_size(body) + body;
}
void put_map_entry_string_message(Writer& w, uint32_t number, const std::string& k, const void* v,
                                  const MessageTable& t) {
  // Measured once up front, since the result decides both the entry's length and whether the value
  // is written at all. The entry's length is fixed in advance even when `lengths_after` is on;
  // only the value's own length is then filled in later.
  size_t n = encoded_size(v, t);
  w.key(number, WireType::LengthDelimited);
  w.varint(entry_key_size(k) + (n == 0 ? 0 : key_size(2) + varint_size(n) + n));
  if (!k.empty()) put_bytes(w, 1, k);
  if (n != 0) put_message(w, 2, v, t);
}

// The size depends on the 64-bit form of `v`: a sign-extended -1 takes ten bytes plus one for its
// key, while 1 takes two in total.
size_t size_map_entry_string_varint(uint32_t number, const std::string& k, uint64_t v) {
  size_t body = entry_key_size(k) + (v == 0 ? 0 : size_varint(2, v));
  return key_size(number) + varint_size(body) + body;
}
void put_map_entry_string_varint(Writer& w, uint32_t number, const std::string& k, uint64_t v) {
  w.key(number, WireType::LengthDelimited);
  w.varint(entry_key_size(k) + (v == 0 ? 0 : size_varint(2, v)));
  if (!k.empty()) put_bytes(w, 1, k);
  if (v != 0) put_varint(w, 2, v);
}

}  // namespace dovek_formats::protobuf::gen
