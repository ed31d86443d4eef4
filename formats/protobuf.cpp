/*
 * Reads and writes the Protobuf wire format, driven by a MessageTable for each message type. For
 * decoding, merge_top runs merge_body over a Reader; each key is looked up in the table, known
 * fields are merged into the message and unknown ones skipped. Failures travel as DecodeFailure
 * exceptions, gather the field path on the way out and become a returned error in merge_top. For
 * encoding, the table's fields are written in order to a Writer, which fills either a growing
 * string or a buffer of fixed size. Oneof owns one value of erased type and handles it through the
 * ValueOps stored with it.
 */
#include "formats/protobuf.h"

#include "text/utf8.h"

#include <algorithm>
#include <cstring>

namespace dovek_formats::protobuf {

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

std::string DecodeError::to_string() const {
  std::string s = "failed to decode Protobuf message: ";
  // The innermost field comes first, because merge_field appends its entry while the exception
  // unwinds outwards.
  for (const auto& [message, field] : path) {
    s.append(message);
    s += '.';
    s.append(field);
    s += ": ";
  }
  s += description;
  return s;
}

void fail(std::string description) { throw DecodeFailure(std::move(description)); }

// ---------------------------------------------------------------------------------------------
// Reader

uint64_t Reader::varint() {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == end_) fail("invalid varint");
    uint8_t b = *pos_++;
    // The tenth byte holds only the 64th bit.
    if (i == 9 && b > 1) fail("invalid varint");
    // Each byte adds seven bits, lowest group first: AC 02 gives 0x2C | (2 << 7) = 300.
    v |= uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) return v;
  }
  fail("invalid varint");
}

uint32_t Reader::fixed32() {
  if (remaining() < 4) fail("buffer underflow");
  uint32_t v = 0;
  // Bytes are stored lowest first, so reading from the last one down gives the same value on any
  // host: 01 02 00 00 is 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | pos_[i];
  pos_ += 4;
  return v;
}

uint64_t Reader::fixed64() {
  if (remaining() < 8) fail("buffer underflow");
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | pos_[i];
  pos_ += 8;
  return v;
}

std::string_view Reader::length_delimited() {
  uint64_t len = varint();
  // Compared as 64 bits before the cast and the pointer step, so a huge length cannot wrap around.
  // The returned view points into the input and is valid only as long as it is.
  if (len > remaining()) fail("buffer underflow");
  std::string_view b(reinterpret_cast<const char*>(pos_), static_cast<size_t>(len));
  pos_ += len;
  return b;
}

std::pair<uint32_t, WireType> Reader::key() {
  uint64_t k = varint();
  if (k > UINT32_MAX) fail("invalid key value: " + std::to_string(k));
  // The low three bits are the wire type and the rest is the field number: key 18 is field 2 with
  // type 2.
  uint32_t type = static_cast<uint32_t>(k & 7);
  if (type > 5) fail("invalid wire type value: " + std::to_string(type));
  uint32_t number = static_cast<uint32_t>(k >> 3);
  if (number == 0) fail("invalid tag value: 0");
  return {number, static_cast<WireType>(type)};
}

void Reader::fail_wire_type(WireType actual, WireType expected) {
  fail("invalid wire type: " + std::string(wire_type_name(actual)) + " (expected " +
       std::string(wire_type_name(expected)) + ")");
}

void Reader::skip(uint32_t number, WireType type) {
  if (budget_ == 0) fail("recursion limit reached");
  // Stays 0 for varints and groups, which have already moved pos_ themselves; the other types
  // share the bounds check at the end.
  uint64_t len = 0;
  switch (type) {
    case WireType::Varint:
      varint();
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::LengthDelimited:
      len = varint();
      break;
    case WireType::StartGroup:
      for (;;) {
        auto [n, t] = key();
        // Only the end tag with this group's own number closes it. Inner groups consume their own
        // end tags in the recursive call, so a different number here means bad nesting.
        if (t == WireType::EndGroup) {
          if (n != number) fail("unexpected end group tag");
          break;
        }
        // Each group nested in a skipped group costs one level.
        --budget_;
        skip(n, t);
        ++budget_;
      }
      break;
    case WireType::EndGroup:
      fail("unexpected end group tag");
  }
  if (len > remaining()) fail("buffer underflow");
  pos_ += len;
}

size_t Reader::begin_delimited() {
  uint64_t len = varint();
  if (len > remaining()) fail("buffer underflow");
  // The result is how many bytes must be left once the block is finished: with 10 bytes remaining
  // and a length of 3, it is 7.
  return remaining() - static_cast<size_t>(len);
}

void Reader::end_delimited(size_t limit) {
  // Fewer bytes left than the limit means that a field inside the block ran past its end.
  if (remaining() != limit) fail("delimited length exceeded");
}

void Reader::enter() {
  // Tested before the decrement, so the budget never drops below zero.
  if (budget_ == 0) fail("recursion limit reached");
  --budget_;
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::raw(std::string_view b) {
  if (out_) {
    out_->append(b);
  } else if (b.size() <= room()) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) std::memcpy(pos_, b.data(), b.size());
    pos_ += b.size();
  } else {
    // A write that does not fit is dropped whole rather than cut.
    overflowed_ = true;
    end_ = pos_;  // nothing after it is written either
  }
}

void Writer::varint_slow(uint64_t v) {
  char bytes[kMaxVarint];
  // Encoding into a local array first lets raw() do the bounds check for both kinds of output.
  raw(std::string_view(bytes, static_cast<size_t>(put_varint(bytes, v) - bytes)));
}

void Writer::fixed32(uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  raw(std::string_view(bytes, 4));
}

void Writer::fixed64(uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  raw(std::string_view(bytes, 8));
}

void Writer::truncate(size_t n) {
  // Here n counts bytes from the start of the output. The overflow mark is left as it is.
  if (out_) out_->resize(n);
  else pos_ = begin_ + n;
}

void Writer::end_nested_slow(size_t mark, size_t len) {
  // The length takes more than its one byte: the block moves up to make room. In a sized buffer
  // the room is there, as the final bytes are never fewer than those written so far.
  size_t width = 1;
  // One byte holds seven bits of length: for 300, 300 >> 7 is 2, so the width becomes 2.
  for (size_t rest = len >> 7; rest != 0; rest >>= 7) ++width;
  char* at;
  if (out_) {
    if (width > 1) out_->insert(mark + 1, width - 1, '\0');
    // Taken after the insert, which may have reallocated the string.
    at = out_->data() + mark;
  } else {
    if (width - 1 > room()) {
      overflowed_ = true;
      end_ = pos_;
      return;
    }
    // Source and target overlap, hence memmove.
    if (width > 1) std::memmove(begin_ + mark + width, begin_ + mark + 1, len);
    pos_ += width - 1;
    at = begin_ + mark;
  }
  put_varint(at, len);
}

// ---------------------------------------------------------------------------------------------
// Messages

MessageTable::MessageTable(std::string_view name, std::span<const FieldEntry> fields, const MessageOps* ops)
    : name_(name), fields_(fields), ops_(ops) {
  // Sorts indexes instead of the entries, so that lookup can use binary search while encoding
  // keeps the table's order. An index has 16 bits, which bounds the number of fields in a table.
  by_number_.resize(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) by_number_[i] = static_cast<uint16_t>(i);
  std::sort(by_number_.begin(), by_number_.end(),
            [&](uint16_t a, uint16_t b) { return fields_[a].number < fields_[b].number; });
}

const FieldEntry* MessageTable::find(uint32_t number) const {
  auto it = std::lower_bound(by_number_.begin(), by_number_.end(), number,
                             [&](uint16_t i, uint32_t n) { return fields_[i].number < n; });
  // lower_bound gives the first number not below the wanted one, so equality is still to be
  // checked: among 1, 3 and 7, a search for 4 lands on 7 and returns null.
  if (it == by_number_.end() || fields_[*it].number != number) return nullptr;
  return &fields_[*it];
}

namespace {

void merge_field(void* msg, const MessageTable& t, Reader& r) {
  auto [number, type] = r.key();
  const FieldEntry* f = t.find(number);
  if (!f) {
    r.skip(number, type);
    return;
  }
  try {
    // An entry without a merge function of its own leaves the field to the message's ops, which
    // get the number to tell fields apart.
    if (f->merge) f->merge(msg, r, type);
    else t.ops()->merge(msg, number, r, type);
  } catch (DecodeFailure& e) {
    // The exception is caught by reference and rethrown as the same object, so each enclosing
    // message adds its own entry to one path.
    e.error.path.emplace_back(t.name(), f->name);
    throw;
  }
}

}  // namespace

// Fields are applied in wire order to whatever msg already holds; nothing is cleared first.
void merge_body(void* msg, const MessageTable& t, Reader& r) {
  while (r.remaining() > 0) merge_field(msg, t, r);
}

void merge_nested(void* msg, const MessageTable& t, Reader& r, WireType type) {
  // Checked before the length is read, as bytes of another wire type would be misread as one.
  Reader::expect(type, WireType::LengthDelimited);
  r.nested([&] { merge_field(msg, t, r); });
}

void encode_fields(const void* msg, const MessageTable& t, Writer& w) {
  for (const FieldEntry& f : t.fields()) f.encode(msg, f.number, w);
}

void encode_nested(uint32_t number, const void* msg, const MessageTable& t, Writer& w) {
  w.key(number, WireType::LengthDelimited);
  // The mark is the position of the length byte, whose value is known only once the body is
  // written; end_nested fills it in, so these calls must keep their order.
  size_t mark = w.begin_nested();
  encode_body(msg, t, w);
  w.end_nested(mark);
}

size_t encoded_size(const void* msg, const MessageTable& t) {
  // Without ops the size is found by encoding the whole message into a scratch string, which costs
  // as much as writing it.
  if (t.ops()) return t.ops()->size(msg);
  std::string scratch;
  Writer w(scratch);
  encode_body(msg, t, w);
  return scratch.size();
}

void read_bytes(Reader& r, WireType type, std::string& v, bool utf8) {
  Reader::expect(type, WireType::LengthDelimited);
  std::string_view b = r.length_delimited();
  v.assign(b.data(), b.size());
  if (utf8 && !dovek_text::is_valid_utf8(v)) {
    // The rejected bytes are removed, so a failed read leaves the field empty rather than
    // ill-formed.
    v.clear();
    fail("invalid string value: data is not UTF-8 encoded");
  }
}

// ---------------------------------------------------------------------------------------------
// Oneof

namespace {
template <class T>
constexpr ValueOps value_ops() {
  // The lambdas capture nothing and cast back to T, so a value must only be used with the ops of
  // its own type. new T() starts numbers at 0 and bools at false.
  return {[]() -> void* { return new T(); }, [](void* v) { delete static_cast<T*>(v); },
          [](const void* v) -> void* { return new T(*static_cast<const T*>(v)); }};
}
}  // namespace

const ValueOps kStringValue = value_ops<std::string>();
const ValueOps kUInt64Value = value_ops<uint64_t>();
const ValueOps kInt32Value = value_ops<int32_t>();
const ValueOps kBoolValue = value_ops<bool>();

Oneof::Oneof(const Oneof& other)
    : number_(other.number_), ops_(other.ops_), value_(other.value_ ? other.ops_->copy(other.value_) : nullptr) {}

// The source is left empty, so only one of the two objects destroys the value.
Oneof::Oneof(Oneof&& other) noexcept
    : number_(std::exchange(other.number_, 0)),
      ops_(std::exchange(other.ops_, nullptr)),
      value_(std::exchange(other.value_, nullptr)) {}

Oneof& Oneof::operator=(const Oneof& other) {
  // Copies first and then moves the copy in, so an exception while copying leaves this object
  // unchanged.
  if (this != &other) *this = Oneof(other);
  return *this;
}

Oneof& Oneof::operator=(Oneof&& other) noexcept {
  // Without this test, a self-move would destroy the value it is about to take.
  if (this != &other) {
    reset();
    number_ = std::exchange(other.number_, 0);
    ops_ = std::exchange(other.ops_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
  }
  return *this;
}

void* Oneof::emplace(uint32_t number, const ValueOps& ops) {
  // Created before adopt() drops the old value, which therefore survives if creation throws.
  void* v = ops.create();
  adopt(number, ops, v);
  return v;
}

// Takes ownership of value, which ops.destroy must be able to free. Only the address of ops is
// kept, so it must outlive this object.
void Oneof::adopt(uint32_t number, const ValueOps& ops, void* value) {
  reset();
  number_ = number;
  ops_ = &ops;
  value_ = value;
}

void Oneof::reset() {
  // Must run before ops_ is cleared, since only those ops know the value's type. Number 0 can mark
  // the empty state because Reader::key() rejects it as a field number.
  if (value_) ops_->destroy(value_);
  number_ = 0;
  ops_ = nullptr;
  value_ = nullptr;
}

namespace detail {

std::expected<void, DecodeError> merge_top(void* msg, const MessageTable& t, std::string_view bytes, uint32_t budget) {
  Reader r(bytes, budget);
  try {
    merge_body(msg, t, r);
  } catch (DecodeFailure& e) {
    // Fields merged before the failure stay in msg. Exceptions of other types, such as a failed
    // allocation, pass through to the caller.
    return std::unexpected(std::move(e.error));
  }
  return {};
}

}  // namespace detail

}  // namespace dovek_formats::protobuf
