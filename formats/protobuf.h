#pragma once

// Protobuf wire format: one table per message gives its decoder and its encoder.
//
//   // installation.h: the struct and one declaration
//   struct Installation { std::string plugin_id; int64_t generation = 0; };
//   DOVEK_DECLARE_MESSAGE(ns::Installation);          // at global scope, fully qualified name
//
//   // installation.cpp: the table, in encoding order (see formats/protobuf_fields.h)
//   #include "formats/protobuf_fields.h"
//   DOVEK_DEFINE_MESSAGE(ns::Installation, "Installation",
//                        field<&ns::Installation::plugin_id>(2, "plugin_id"),
//                        field<&ns::Installation::generation>(5, "generation"));
//
//   dovek_formats::protobuf::decode<Installation>(bytes);  dovek_formats::protobuf::encode(installation);
//
// Decoding: unknown fields are skipped and not kept; the last of a repeated scalar wins;
// repeated fields append (numbers packed or not, mixed); a singular message merges; a oneof
// member of another number replaces the current one only once it decoded; the same member
// merges. Errors read "failed to decode Protobuf message: <Message>.<field>: ... <description>",
// innermost field first. The nesting budget (100 at the top) is checked on entering any nested
// message and on every skip; a skipped group costs one level per nesting.
//
// Encoding: entries in table order (ascending field number, a oneof at the place of its lowest
// member); plain fields at their default left out; optional fields, messages and oneof members
// written whenever set; repeated numbers packed; map entries sorted by key.

#include <cstdint>
#include <exception>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_formats::protobuf {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};
// "Varint", "SixtyFourBit", ...
std::string_view wire_type_name(WireType t);

inline constexpr uint32_t kDefaultBudget = 100;

struct DecodeError {
  std::string description;
  // (message, field) of every known field whose merge failed, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> path;

  // "failed to decode Protobuf message: Installation.revision: invalid string value: ..."
  std::string to_string() const;
};

struct DecodeFailure : std::exception {
  explicit DecodeFailure(std::string description) { error.description = std::move(description); }
  const char* what() const noexcept override { return error.description.c_str(); }
  DecodeError error;
};
[[noreturn]] void fail(std::string description);

// A cursor over the whole input. Nested messages are read out of the same cursor and checked
// against their declared length afterwards ("delimited length exceeded"), so a field that runs
// past its message's end is reported as peers report it.
class Reader {
 public:
  explicit Reader(std::string_view bytes, uint32_t budget = kDefaultBudget)
      : pos_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(pos_ + bytes.size()), budget_(budget) {}

  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }
  uint32_t budget() const { return budget_; }

  // "invalid varint": empty, cut off, longer than ten bytes or beyond 64 bits.
  uint64_t varint();
  // "buffer underflow" when fewer bytes remain.
  uint32_t fixed32();
  uint64_t fixed64();
  // A varint length and that many bytes ("buffer underflow").
  std::string_view length_delimited();
  // A field key: number and wire type, checked as a field key is.
  std::pair<uint32_t, WireType> key();
  // "invalid wire type: <Actual> (expected <Expected>)"
  static void expect(WireType actual, WireType expected) {
    if (actual != expected) fail_wire_type(actual, expected);
  }
  [[noreturn]] static void fail_wire_type(WireType actual, WireType expected);
  // Skips an unknown field by its wire type; adds nothing to the error path.
  void skip(uint32_t number, WireType type);

  // Runs `one` over a length-delimited block: the length, then `one()` until the block is used.
  template <class F>
  void delimited(F&& one) {
    size_t limit = begin_delimited();
    while (remaining() > limit) one();
    end_delimited(limit);
  }
  // A nested message: the budget is checked and one level spent while `one` runs.
  template <class F>
  void nested(F&& one) {
    enter();
    delimited(one);
    ++budget_;
  }

 private:
  size_t begin_delimited();
  void end_delimited(size_t limit);
  void enter();  // "recursion limit reached" at 0, else one level less

  const uint8_t* pos_;
  const uint8_t* end_;
  uint32_t budget_;
};

// Writes a message's bytes: appended to a string, which then holds exactly what was written after
// every call; or into a buffer sized beforehand by the length pass, where each write is a store
// through a cursor. What does not fit in such a buffer is left out and marks the writer
// `overflowed`, which only a length pass that disagrees with the encoder brings about.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(char* begin, char* end) : begin_(begin), pos_(begin), end_(end) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void key(uint32_t number, WireType type) { varint((uint64_t{number} << 3) | static_cast<uint8_t>(type)); }
  void varint(uint64_t v) {
    if (room() >= kMaxVarint) [[likely]] {
      pos_ = put_varint(pos_, v);
      return;
    }
    varint_slow(v);
  }
  void fixed32(uint32_t v);
  void fixed64(uint64_t v);
  // The length, then the bytes.
  void bytes(std::string_view b) {
    varint(b.size());
    raw(b);
  }
  // A length-delimited block whose length is known only after it is written.
  size_t begin_nested() {
    size_t mark = position();
    varint(0);
    return mark;
  }
  void end_nested(size_t mark) {
    size_t len = position() - mark - 1;
    if (!out_ && len < 0x80) [[likely]] {
      begin_[mark] = static_cast<char>(len);
      return;
    }
    end_nested_slow(mark, len);
  }
  // The bytes written so far, and a cut back to an earlier count.
  size_t position() const { return out_ ? out_->size() : static_cast<size_t>(pos_ - begin_); }
  void truncate(size_t n);
  bool overflowed() const { return overflowed_; }
  // When on, a nested message is written first and its length put in front of it afterwards,
  // rather than sized before it is written: in a small message, moving a few bytes costs less
  // than sizing each nested level again for every level above it.
  void lengths_after(bool on) { lengths_after_ = on; }
  bool lengths_after() const { return lengths_after_; }

  static constexpr size_t kMaxVarint = 10;
  // Stores `v` at `p` and returns the end of it.
  static char* put_varint(char* p, uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }

 private:
  // Room left in a sized buffer; none when appending to a string, which takes the slow paths.
  size_t room() const { return static_cast<size_t>(end_ - pos_); }
  void raw(std::string_view b);
  void varint_slow(uint64_t v);
  void end_nested_slow(size_t mark, size_t len);

  std::string* out_ = nullptr;
  char* begin_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  bool overflowed_ = false;
  bool lengths_after_ = false;
};

// One entry of a message table. `merge` reads one occurrence of the field (after its key) into
// the message; `encode` writes the field with its key (`number`), or nothing when it is not to be
// written.
struct FieldEntry {
  uint32_t number;
  std::string_view name;  // in error paths: the field's name, or its oneof's
  void (*merge)(void* msg, Reader& r, WireType type);
  void (*encode)(const void* msg, uint32_t number, Writer& w);
};

// How a oneof holds one member's value on the heap.
struct ValueOps {
  void* (*create)();
  void (*destroy)(void* value);
  void* (*copy)(const void* value);
};
extern const ValueOps kStringValue;
extern const ValueOps kUInt64Value;
extern const ValueOps kInt32Value;
extern const ValueOps kBoolValue;

// A oneof of a generated message: the field number of the member held (0: none) and its value.
// Not a template, so that a oneof of fifty members costs no more to compile than one of two.
class Oneof {
 public:
  Oneof() = default;
  Oneof(const Oneof& other);
  Oneof(Oneof&& other) noexcept;
  Oneof& operator=(const Oneof& other);
  Oneof& operator=(Oneof&& other) noexcept;
  ~Oneof() { reset(); }

  uint32_t number() const { return number_; }
  explicit operator bool() const { return number_ != 0; }
  // The value of member `number`, or null when another member (or none) is held.
  void* get(uint32_t number) const { return number_ == number ? value_ : nullptr; }
  // Holds a fresh default value of member `number` and returns it.
  void* emplace(uint32_t number, const ValueOps& ops);
  // Holds `value` (created by `ops`) as member `number`.
  void adopt(uint32_t number, const ValueOps& ops, void* value);
  void reset();

 private:
  uint32_t number_ = 0;
  const ValueOps* ops_ = nullptr;
  void* value_ = nullptr;
};

// Whole-message functions of a generated message (formats/protobuf_gen.h): its table entries then
// carry only numbers and names, and `merge` reads one occurrence of the known field `number`.
struct MessageOps {
  void (*merge)(void* msg, uint32_t number, Reader& r, WireType type);
  void (*encode)(const void* msg, Writer& w);
  size_t (*size)(const void* msg);  // exactly the bytes `encode` writes
  ValueOps value;                   // a message on the heap (oneof members, tests)
};

class MessageTable {
 public:
  MessageTable(std::string_view name, std::span<const FieldEntry> fields, const MessageOps* ops = nullptr);
  std::string_view name() const { return name_; }
  const MessageOps* ops() const { return ops_; }
  std::span<const FieldEntry> fields() const { return fields_; }
  const FieldEntry* find(uint32_t number) const;

 private:
  std::string_view name_;
  std::span<const FieldEntry> fields_;
  const MessageOps* ops_;
  std::vector<uint16_t> by_number_;  // indices into fields_, ascending by number
};

// The table of one message type: declared beside the struct, defined beside its description.
template <class T>
struct Message;

// Merges one message body: to the end of the input for the top level, or one nested block.
void merge_body(void* msg, const MessageTable& t, Reader& r);
void merge_nested(void* msg, const MessageTable& t, Reader& r, WireType type);
// Writes one message body: a generated message's own writer is called directly, inline, as it
// is at every nested level; the entries of a described table are walked otherwise.
void encode_fields(const void* msg, const MessageTable& t, Writer& w);  // a table without ops
inline void encode_body(const void* msg, const MessageTable& t, Writer& w) {
  if (const MessageOps* ops = t.ops()) return ops->encode(msg, w);
  encode_fields(msg, t, w);
}
void encode_nested(uint32_t number, const void* msg, const MessageTable& t, Writer& w);
// The length of the message's encoding (its body, without key or length).
size_t encoded_size(const void* msg, const MessageTable& t);
// A string or bytes field: replaces `v`; a string that is not UTF-8 is emptied and fails.
void read_bytes(Reader& r, WireType type, std::string& v, bool utf8);

namespace detail {
[[nodiscard]] std::expected<void, DecodeError> merge_top(void* msg, const MessageTable& t, std::string_view bytes,
                                                         uint32_t budget);
}

// ---------------------------------------------------------------------------------------------
// Entry points

// Decodes one message; nothing partial is returned.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode(std::string_view bytes, uint32_t budget = kDefaultBudget) {
  T out{};
  if (auto r = detail::merge_top(&out, Message<T>::table(), bytes, budget); !r) return std::unexpected(r.error());
  return out;
}

// Merges the fields of `bytes` into `msg`; on failure `msg` holds what was merged until then.
template <class T>
[[nodiscard]] std::expected<void, DecodeError> merge(T& msg, std::string_view bytes, uint32_t budget = kDefaultBudget) {
  return detail::merge_top(&msg, Message<T>::table(), bytes, budget);
}

template <class T>
void encode_to(const T& msg, std::string& out) {
  Writer w(out);
  encode_body(&msg, Message<T>::table(), w);
}

template <class T>
size_t encoded_size(const T& msg) {
  return encoded_size(&msg, Message<T>::table());
}

template <class T>
std::string encode(const T& msg) {
  std::string out;
  encode_to(msg, out);
  return out;
}

}  // namespace dovek_formats::protobuf

#define DOVEK_DECLARE_MESSAGE(...)                                 \
  template <>                                                      \
  struct dovek_formats::protobuf::Message<__VA_ARGS__> {           \
    static const ::dovek_formats::protobuf::MessageTable& table(); \
  }

// In the .cpp that includes formats/protobuf_fields.h: the message, its name in errors, and its
// fields in encoding order.
#define DOVEK_DEFINE_MESSAGE(T, NAME, ...)                                                      \
  const ::dovek_formats::protobuf::MessageTable& dovek_formats::protobuf::Message<T>::table() { \
    static constexpr ::dovek_formats::protobuf::FieldEntry kFields[] = {__VA_ARGS__};           \
    static const ::dovek_formats::protobuf::MessageTable kTable(NAME, kFields);                 \
    return kTable;                                                                              \
  }
// A message without fields: everything in it is skipped.
#define DOVEK_DEFINE_EMPTY_MESSAGE(T, NAME)                                                     \
  const ::dovek_formats::protobuf::MessageTable& dovek_formats::protobuf::Message<T>::table() { \
    static const ::dovek_formats::protobuf::MessageTable kTable(NAME, {});                      \
    return kTable;                                                                              \
  }
