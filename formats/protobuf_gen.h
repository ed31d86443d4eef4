#pragma once

// Plain functions that generated message code calls (dovek-protocol's generator): one merge
// switch, one writer and one length function per message, no template per field. Readers are
// called after the field's key with its wire type; writers write the key and the value always
// (the generated code decides what is left out); `size_*` give the same bytes' count.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/protobuf.h"

namespace dovek_formats::protobuf::gen {

void read_bool(Reader& r, WireType type, bool& v);
void read_int32(Reader& r, WireType type, int32_t& v);  // int32, uint32 bits and enumerations
void read_uint32(Reader& r, WireType type, uint32_t& v);
void read_int64(Reader& r, WireType type, int64_t& v);
void read_uint64(Reader& r, WireType type, uint64_t& v);
void read_double(Reader& r, WireType type, double& v);
void read_string(Reader& r, WireType type, std::string& v);
void read_bytes(Reader& r, WireType type, std::string& v);
// Repeated numbers: one element, or a packed run of them.
void read_int32s(Reader& r, WireType type, std::vector<int32_t>& v);
void read_uint32s(Reader& r, WireType type, std::vector<uint32_t>& v);
void read_int64s(Reader& r, WireType type, std::vector<int64_t>& v);
void read_uint64s(Reader& r, WireType type, std::vector<uint64_t>& v);
void read_bools(Reader& r, WireType type, std::vector<bool>& v);
// One map entry: key 1 and value 2, each read by its function; unknown entry fields skipped.
using ReadFn = void (*)(Reader& r, WireType type, void* v);
void read_map_entry(Reader& r, WireType type, void* key, ReadFn read_key, void* value, ReadFn read_value);
void read_string_any(Reader& r, WireType type, void* v);
void read_int32_any(Reader& r, WireType type, void* v);
void read_uint64_any(Reader& r, WireType type, void* v);
void read_bool_any(Reader& r, WireType type, void* v);

// A oneof member: the same member merges into the value held; another is decoded into a fresh
// value that replaces the held one only once it decoded.
void read_oneof_message(Reader& r, WireType type, Oneof& o, uint32_t number, const ValueOps& ops,
                        const MessageTable& t);
void read_oneof_string(Reader& r, WireType type, Oneof& o, uint32_t number);
void read_oneof_uint64(Reader& r, WireType type, Oneof& o, uint32_t number);
void read_oneof_int32(Reader& r, WireType type, Oneof& o, uint32_t number);
void read_oneof_bool(Reader& r, WireType type, Oneof& o, uint32_t number);

inline size_t varint_size(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) * 9 + 64) / 64; }
inline size_t key_size(uint32_t number) { return varint_size(uint64_t{number} << 3); }
inline uint64_t int32_bits(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

void put_varint(Writer& w, uint32_t number, uint64_t v);
inline void put_int32(Writer& w, uint32_t number, int32_t v) { put_varint(w, number, int32_bits(v)); }
void put_double(Writer& w, uint32_t number, double v);
void put_bytes(Writer& w, uint32_t number, std::string_view v);
void put_message(Writer& w, uint32_t number, const void* msg, const MessageTable& t);

inline size_t size_varint(uint32_t number, uint64_t v) { return key_size(number) + varint_size(v); }
inline size_t size_int32(uint32_t number, int32_t v) { return size_varint(number, int32_bits(v)); }
inline size_t size_double(uint32_t number) { return key_size(number) + 8; }
inline size_t size_bytes(uint32_t number, std::string_view v) {
  return key_size(number) + varint_size(v.size()) + v.size();
}
size_t size_message(uint32_t number, const void* msg, const MessageTable& t);

// Map writers: entries in key order (std::map), key left out when empty/zero, value when default.
void put_map_entry_string_string(Writer& w, uint32_t number, const std::string& k, const std::string& v);
size_t size_map_entry_string_string(uint32_t number, const std::string& k, const std::string& v);
void put_map_entry_string_message(Writer& w, uint32_t number, const std::string& k, const void* v,
                                  const MessageTable& t);
size_t size_map_entry_string_message(uint32_t number, const std::string& k, const void* v, const MessageTable& t);
void put_map_entry_string_varint(Writer& w, uint32_t number, const std::string& k, uint64_t v);
size_t size_map_entry_string_varint(uint32_t number, const std::string& k, uint64_t v);

// A generated message's canonical bytes with every field set (the round-trip tests' samples).
struct MessageSample {
  std::string_view message;  // full name, e.g. "velmora.dovek.v1.Request"
  const MessageTable* table;
  std::string_view bytes;
};

}  // namespace dovek_formats::protobuf::gen
