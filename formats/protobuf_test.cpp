/*
 * Checks the table-driven protobuf codec from both sides: hand-written bytes are decoded into
 * structs, and filled structs are encoded and compared with expected bytes. The DOVEK_ macros bind
 * the three message structs to field tables, and decode, merge and encode work through those
 * tables. One group of tests pins exact error texts, merge rules and nesting limits, and another
 * pins field order, omitted defaults and packing. The last tests compare the two kinds of writer
 * target and push randomly edited encodings through decode and encode.
 */
#include "formats/protobuf.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <variant>

#include "formats/protobuf_fields.h"

namespace dovek_formats::pt {

// The fixed underlying type makes every int32_t value a valid Mood, so a decoded 9 with no
// enumerator can be held and cast back without loss.
enum class Mood : int32_t { Unset = 0, Calm = 1 };

// The defaulted comparison lets the oneof test compare a whole Inner at once. Outer has none, so
// its round trips are compared through their encodings.
struct Inner {
  std::string name;
  std::vector<int32_t> nums;
  bool operator==(const Inner&) const = default;
};

// Covers the scalar kinds, presence, repetition, a oneof and maps in one message. A field's key on
// the wire is number * 8 + wire type: field 1 as a varint is 0x08 and field 15 as a
// length-delimited value is 0x7A. From field 16 on the key passes 127 and takes two bytes, so
// field 16 starts with 82 01.
struct Outer {
  int32_t i32 = 0;                                          // 1
  int64_t i64 = 0;                                          // 2
  uint32_t u32 = 0;                                         // 3
  // ZigZag-coded, unlike i32 of the same C++ type: wire value 3 means -2 and 4 means 2, which
  // keeps small negative numbers short.
  int32_t s32 = 0;                                          // 4 sint32
  int64_t s64 = 0;                                          // 5 sint64
  bool flag = false;                                        // 6
  Mood mood = Mood::Unset;                                  // 7
  uint32_t f32 = 0;                                         // 8 fixed32
  int64_t sf64 = 0;                                         // 9 sfixed64
  float fl = 0;                                             // 10
  double db = 0;                                            // 11
  std::string text;                                         // 12
  // Shares its C++ type with text, but is registered as Kind::Bytes, so the single byte 0xFF is
  // accepted here and refused as invalid UTF-8 in text.
  std::string raw;                                          // 13 bytes
  // Tells "absent" from "present but empty": an engaged empty string is still written, as 72 00.
  std::optional<std::string> maybe;                         // 14
  std::optional<Inner> inner;                               // 15
  std::vector<Inner> inners;                                // 16
  std::vector<uint32_t> packed;                             // 17
  std::vector<std::string> words;                           // 18
  // The variant index picks the member: 0 holds nothing, 1 is field 20 and 2 is field 21. The
  // indexes here must agree with the ones given to oneof<> in the table below.
  std::variant<std::monostate, std::string, Inner> choice;  // 20, 21 (written before 19)
  int32_t after = 0;                                        // 19
  std::map<std::string, int32_t> counts;                    // 22
  std::map<std::string, Inner> named;                       // 23
};

// Holds itself through a vector, so messages of any depth can be built to test the nesting limit
// on known fields, where the groups test it on skipped ones.
struct Node {
  std::vector<Node> children;  // 1
};

}  // namespace dovek_formats::pt

DOVEK_DECLARE_MESSAGE(dovek_formats::pt::Inner);
DOVEK_DECLARE_MESSAGE(dovek_formats::pt::Outer);
DOVEK_DECLARE_MESSAGE(dovek_formats::pt::Node);

// The message name and field name given here are what errors print, as in "Inner.name".
DOVEK_DEFINE_MESSAGE(dovek_formats::pt::Inner, "Inner", field<&dovek_formats::pt::Inner::name>(1, "name"),
                     field<&dovek_formats::pt::Inner::nums>(2, "nums"));
// Kind is spelled out where the C++ type alone can't tell the wire form, as with s32 beside i32.
// The oneof appears once per member under one shared name, so errors in field 20 and field 21 both
// read "Outer.choice". The entries stand in the order the encoder writes them, which puts 20 and
// 21 ahead of 19.
DOVEK_DEFINE_MESSAGE(
    dovek_formats::pt::Outer, "Outer", field<&dovek_formats::pt::Outer::i32>(1, "i32"),
    field<&dovek_formats::pt::Outer::i64>(2, "i64"), field<&dovek_formats::pt::Outer::u32>(3, "u32"),
    field<&dovek_formats::pt::Outer::s32, Kind::SInt32>(4, "s32"),
    field<&dovek_formats::pt::Outer::s64, Kind::SInt64>(5, "s64"), field<&dovek_formats::pt::Outer::flag>(6, "flag"),
    field<&dovek_formats::pt::Outer::mood>(7, "mood"), field<&dovek_formats::pt::Outer::f32, Kind::Fixed32>(8, "f32"),
    field<&dovek_formats::pt::Outer::sf64, Kind::SFixed64>(9, "sf64"), field<&dovek_formats::pt::Outer::fl>(10, "fl"),
    field<&dovek_formats::pt::Outer::db>(11, "db"), field<&dovek_formats::pt::Outer::text>(12, "text"),
    field<&dovek_formats::pt::Outer::raw, Kind::Bytes>(13, "raw"), field<&dovek_formats::pt::Outer::maybe>(14, "maybe"),
    field<&dovek_formats::pt::Outer::inner>(15, "inner"), field<&dovek_formats::pt::Outer::inners>(16, "inners"),
    field<&dovek_formats::pt::Outer::packed>(17, "packed"), field<&dovek_formats::pt::Outer::words>(18, "words"),
    oneof<&dovek_formats::pt::Outer::choice, 1>(20, "choice"),
    oneof<&dovek_formats::pt::Outer::choice, 2>(21, "choice"), field<&dovek_formats::pt::Outer::after>(19, "after"),
    map_field<&dovek_formats::pt::Outer::counts>(22, "counts"),
    map_field<&dovek_formats::pt::Outer::named>(23, "named"));
DOVEK_DEFINE_MESSAGE(dovek_formats::pt::Node, "Node", field<&dovek_formats::pt::Node::children>(1, "children"));

namespace dovek_formats {

namespace {

using namespace dovek_formats::protobuf;
using dovek_formats::protobuf::Writer;
using dovek_formats::pt::Inner;
using dovek_formats::pt::Outer;

// Iterating as unsigned char keeps bytes from 0x80 up positive; as a signed char, 0xAC would give
// a negative index into the digit table.
std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Takes ints so that values above 127 can be listed without a narrowing error, and appends one at
// a time so that a zero byte is kept as content and doesn't end the string.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Folds success into the text "ok", so one table can hold accepted and refused inputs side by
// side.
std::string error_of(std::string_view input, uint32_t budget = kDefaultBudget) {
  auto r = decode<Outer>(input, budget);
  return r ? std::string("ok") : r.error().to_string();
}

// Each row pairs an input with its full error text. A ten-byte varint has room for one bit in its
// last byte (9 * 7 + 1 = 64), so a tenth byte of 0x02 is refused. Errors from a nested message
// name the innermost field first. In the group rows FB 01 opens group 31 and FC 01 closes it,
// while 84 02 closes group 32 and so doesn't match.
TEST(Protobuf, DecodeErrorsTable) {
  const std::string p = "failed to decode Protobuf message: ";
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {bytes({0x08}), p + "Outer.i32: invalid varint"},
      {bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), p + "Outer.i32: invalid varint"},
      {bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       p + "Outer.i32: invalid varint"},
      {bytes({0x80}), p + "invalid varint"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), p + "invalid key value: 4294967296"},
      {bytes({0x0E}), p + "invalid wire type value: 6"},
      {bytes({0x07}), p + "invalid wire type value: 7"},
      {bytes({0x02, 0x00}), p + "invalid tag value: 0"},
      {bytes({0x0A, 0x00}), p + "Outer.i32: invalid wire type: LengthDelimited (expected Varint)"},
      {bytes({0x0C}), p + "Outer.i32: invalid wire type: EndGroup (expected Varint)"},
      {bytes({0x60, 0x01}), p + "Outer.text: invalid wire type: Varint (expected LengthDelimited)"},
      {bytes({0x62, 0x02, 0x61}), p + "Outer.text: buffer underflow"},
      {bytes({0x62, 0x01, 0xFF}), p + "Outer.text: invalid string value: data is not UTF-8 encoded"},
      {bytes({0x62, 0x03, 0xED, 0xA0, 0x80}), p + "Outer.text: invalid string value: data is not UTF-8 encoded"},
      {bytes({0x6A, 0x01, 0xFF}), "ok"},  // bytes take any octets
      {bytes({0x45, 0x01, 0x02}), p + "Outer.f32: buffer underflow"},
      {bytes({0x49, 0x01}), p + "Outer.sf64: buffer underflow"},
      // Nested: innermost first; a field running past its message's end.
      {bytes({0x7A, 0x02, 0x0A, 0x01, 0x61}), p + "Outer.inner: delimited length exceeded"},
      {bytes({0x7A, 0x03, 0x0A, 0x01, 0xFF}),
       p + "Inner.name: Outer.inner: invalid string value: data is not UTF-8 encoded"},
      {bytes({0x7A, 0x05, 0x0A}), p + "Outer.inner: buffer underflow"},
      {bytes({0x82, 0x01, 0x02, 0x0A, 0x05}), p + "Inner.name: Outer.inners: buffer underflow"},
      {bytes({0x7A, 0x01, 0x80}), p + "Outer.inner: invalid varint"},  // a key inside adds no pair of its own
      // Packed run longer than its block.
      {bytes({0x8A, 0x01, 0x01, 0x80, 0x01}), p + "Outer.packed: delimited length exceeded"},
      {bytes({0x88, 0x01, 0x05, 0x8A, 0x01, 0x00}), "ok"},
      // Oneof members name the oneof; maps name the map.
      {bytes({0xA2, 0x01, 0x01, 0xFF}), p + "Outer.choice: invalid string value: data is not UTF-8 encoded"},
      {bytes({0xAA, 0x01, 0x03, 0x0A, 0x01, 0xFF}),
       p + "Inner.name: Outer.choice: invalid string value: data is not UTF-8 encoded"},
      {bytes({0xB2, 0x01, 0x03, 0x0A, 0x01, 0xFF}),
       p + "Outer.counts: invalid string value: data is not UTF-8 encoded"},
      {bytes({0xB0, 0x01, 0x00}), p + "Outer.counts: invalid wire type: Varint (expected LengthDelimited)"},
      {bytes({0xBA, 0x01, 0x05, 0x12, 0x03, 0x0A, 0x01, 0xFF}),
       p + "Inner.name: Outer.named: invalid string value: data is not UTF-8 encoded"},
      // Unknown fields: every wire type skipped; groups matched; stray end groups refused.
      {bytes({0xF8, 0x01, 0x05, 0xF9, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0xFA, 0x01, 0x01, 0x00, 0xFD, 0x01, 1, 2, 3, 4}),
       "ok"},
      {bytes({0xFB, 0x01, 0x08, 0x01, 0xFC, 0x01}), "ok"},
      {bytes({0xFB, 0x01, 0x08, 0x01, 0x84, 0x02}), p + "unexpected end group tag"},
      {bytes({0xE4, 0x03}), p + "unexpected end group tag"},
      {bytes({0xFB, 0x01}), p + "invalid varint"},
      {bytes({0xF9, 0x01, 0x01}), p + "buffer underflow"},
      {bytes({0xFA, 0x01, 0x05, 0x00}), p + "buffer underflow"},
      {bytes({0xF8, 0x01}), p + "invalid varint"},
  };
  // The row's bytes are printed on a mismatch, since the loop gives no other hint of which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << hex(c.input);
}

TEST(Protobuf, ScalarsReadAsPeersWriteThem) {
  // int32 keeps the low 32 bits of a ten-byte negative; bool is any non-zero value.
  auto r = decode<Outer>(bytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // i32 -2
                                0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // i64 -1
                                0x18, 0x85, 0x80, 0x80, 0x80, 0x10,                                // u32 low bits 5
                                0x20, 0x03, 0x28, 0x04,                                            // sint -2, 2
                                0x30, 0x80, 0x02, 0x38, 0x09}));                                   // bool 256, mood 9
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->i32, -2);
  EXPECT_EQ(r->i64, -1);
  // The five bytes encode 2^32 + 5: the last byte 0x10 is shifted by 28 bits, and the cut to 32
  // bits leaves 5.
  EXPECT_EQ(r->u32, 5u);
  EXPECT_EQ(r->s32, -2);
  EXPECT_EQ(r->s64, 2);
  // The wire value 256 has a zero low byte, so this fails if the value is narrowed to eight bits
  // before it is tested against zero.
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(static_cast<int32_t>(r->mood), 9);  // unknown enumerators are kept as numbers
}

TEST(Protobuf, MergeRules) {
  // Last scalar wins; packed and unpacked mixed append; a singular message merges; repeated
  // messages append; a map's repeated key keeps the last value.
  auto r = decode<Outer>(bytes({0x08, 0x01, 0x08, 0x02,                          //
                                0x88, 0x01, 0x07, 0x8A, 0x01, 0x02, 0x08, 0x09,  // 7, then packed 8, 9
                                0x7A, 0x03, 0x0A, 0x01, 0x61,                    // inner.name "a"
                                0x7A, 0x02, 0x10, 0x05,                          // inner.nums += 5
                                0x82, 0x01, 0x00, 0x82, 0x01, 0x00,              // two inners
                                0xB2, 0x01, 0x05, 0x0A, 0x01, 0x6B, 0x10, 0x01,  // counts k=1
                                0xB2, 0x01, 0x05, 0x0A, 0x01, 0x6B, 0x10, 0x02,  // counts k=2
                                0xB2, 0x01, 0x00}));                             // empty entry: "" -> 0
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->i32, 2);
  EXPECT_EQ(r->packed, (std::vector<uint32_t>{7, 8, 9}));
  // Stops the test here if inner is absent, because the next lines dereference it.
  ASSERT_TRUE(r->inner);
  EXPECT_EQ(r->inner->name, "a");
  // The second occurrence of inner carries just nums, and the name "a" from the first one
  // survives, which shows merging and not replacement.
  EXPECT_EQ(r->inner->nums, (std::vector<int32_t>{5}));
  EXPECT_EQ(r->inners.size(), 2u);
  EXPECT_EQ(r->counts, (std::map<std::string, int32_t>{{"", 0}, {"k", 2}}));
}

TEST(Protobuf, OneofMergesSameMemberAndReplacesOnlyOnSuccess) {
  // The same message member merges.
  auto same = decode<Outer>(bytes({0xAA, 0x01, 0x03, 0x0A, 0x01, 0x61, 0xAA, 0x01, 0x02, 0x10, 0x04}));
  ASSERT_TRUE(same);
  // Must hold before std::get<2>, which throws when the variant holds another alternative.
  ASSERT_EQ(same->choice.index(), 2u);
  EXPECT_EQ(std::get<2>(same->choice), (Inner{"a", {4}}));
  // Another member replaces.
  auto other = decode<Outer>(bytes({0xAA, 0x01, 0x00, 0xA2, 0x01, 0x01, 0x62}));
  ASSERT_TRUE(other);
  EXPECT_EQ(std::get<1>(other->choice), "b");
  // A failing member leaves the one already held.
  Outer o;
  o.choice.emplace<1>("kept");
  // merge works on the message it is given, unlike decode, so the held string is at stake. The
  // bytes are field 21 with an Inner whose name is 0xFF, which fails the UTF-8 check after the
  // member has begun to decode.
  auto bad = merge(o, bytes({0xAA, 0x01, 0x03, 0x0A, 0x01, 0xFF}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::get<1>(o.choice), "kept");
}

// Opens all n groups before closing any, so the depth reached is n. Outer has no field 31, so the
// whole input goes through the skipping of unknown fields.
std::string nested_groups(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += bytes({0xFB, 0x01});  // start group 31
  for (int i = 0; i < n; ++i) s += bytes({0xFC, 0x01});
  return s;
}

// Builds from the inside out, wrapping the previous result as the one child of a new Node: n = 1
// gives 0A 00 and n = 2 gives 0A 02 0A 00.
std::string nested_nodes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    // The copy is needed because s is both the payload and the buffer that the next key and length
    // are written to.
    std::string inner = s;
    s.clear();
    Writer(s).key(1, WireType::LengthDelimited);
    Writer(s).bytes(inner);
  }
  return s;
}

// The default budget admits 100 levels and refuses the 101st, both for skipped groups and for
// known nested messages. An explicit budget of 99 moves the limit down by one.
TEST(Protobuf, NestingBudget) {
  const std::string limit = "failed to decode Protobuf message: recursion limit reached";
  EXPECT_EQ(error_of(nested_groups(100)), "ok");
  EXPECT_EQ(error_of(nested_groups(101)), limit);
  EXPECT_EQ(error_of(nested_groups(99), 99), "ok");
  EXPECT_EQ(error_of(nested_groups(100), 99), limit);
  // A skip at budget 0 fails whatever its wire type.
  EXPECT_EQ(error_of(bytes({0xF8, 0x01, 0x00}), 0), limit);

  EXPECT_TRUE(decode<dovek_formats::pt::Node>(nested_nodes(100)));
  auto deep = decode<dovek_formats::pt::Node>(nested_nodes(101));
  ASSERT_FALSE(deep);
  // The path gains an entry for each children field entered, so a failure at the 101st level
  // leaves 101 entries.
  EXPECT_EQ(deep.error().path.size(), 101u);
  EXPECT_EQ(deep.error().description, "recursion limit reached");
}

TEST(Protobuf, EncodeOrderDefaultsAndPacking) {
  Outer o;
  EXPECT_EQ(encode(o), "");
  o.after = 5;
  // The held Inner is empty, yet it is written with length 0, because for a oneof the choice
  // itself is information.
  o.choice.emplace<2>();
  // The oneof stands at the place of its lowest member (20), before field 19.
  EXPECT_EQ(hex(encode(o)), "AA 01 00 98 01 05");

  Outer p;
  p.i32 = -1;
  p.maybe = "";
  p.inner = Inner{};
  // 300 takes two bytes, AC 02, so the packed block holds three bytes and is preceded by the
  // length 03.
  p.packed = {1, 300};
  p.words = {"a", ""};
  // Given with "b" first to show that the output follows key order. The zero value of "b" is left
  // out, so its entry is 3 bytes long where that of "a" is 5.
  p.counts = {{"b", 0}, {"a", 1}};
  p.named = {{"x", Inner{}}};
  EXPECT_EQ(hex(encode(p)),
            "08 FF FF FF FF FF FF FF FF FF 01 "           // negative int32 in ten bytes
            "72 00 7A 00 "                                // set optional and message, though empty
            "8A 01 03 01 AC 02 "                          // packed
            "92 01 01 61 92 01 00 "                       // strings unpacked, empty ones too
            "B2 01 05 0A 01 61 10 01 B2 01 03 0A 01 62 "  // sorted by key, default value left out
            "BA 01 03 0A 01 78");
}

// Sets values whose encodings are easy to get wrong: negatives in each signed form, a fixed32 with
// its top bit set, a zero byte inside raw and an empty string held by the oneof.
TEST(Protobuf, RoundTripAndLongNestedLength) {
  Outer o;
  o.i64 = -5;
  o.s32 = -3;
  o.s64 = -300;
  o.flag = true;
  o.mood = dovek_formats::pt::Mood::Calm;
  o.f32 = 0xDEADBEEF;
  o.sf64 = -2;
  o.fl = 1.5f;
  // A power of two is exact in binary, so the plain equality check after the round trip is sound.
  o.db = -0.25;
  o.text = "héllo";
  o.raw = bytes({0, 0xFF});
  // The long name pushes Inner past 127 bytes, so its length prefix needs two bytes.
  o.inner = Inner{std::string(300, 'x'), {-1, 2}};
  o.inners = {Inner{"a", {}}, Inner{}};
  o.words = {"w"};
  o.choice.emplace<1>("");
  o.named = {{"k", Inner{"v", {}}}};
  std::string b = encode(o);
  auto back = decode<Outer>(b);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(encode(*back), b);
  EXPECT_EQ(back->inner->name.size(), 300u);
  EXPECT_EQ(back->db, -0.25);
  EXPECT_EQ(std::get<1>(back->choice), "");
}

// A writer over a buffer of the encoding's size writes what the string writer does, nested
// lengths put in after their blocks (a 300-byte one moves its block) or sized first; a buffer one
// byte short is reported and never written past.
TEST(Protobuf, SizedBufferWritesTheSameBytes) {
  Outer o;
  o.i32 = -1;
  o.db = -0.25;
  o.f32 = 7;
  o.inner = Inner{std::string(300, 'x'), {-1, 2}};
  o.packed = {1, 300};
  o.named = {{"k", Inner{}}, {"l", Inner{"v", {}}}};
  const std::string want = encode(o);
  for (bool after : {true, false}) {
    for (size_t room : {want.size(), want.size() - 1}) {
      // Eight filler bytes follow the encoding, so a write beyond the writer's end shows up as a
      // changed byte.
      std::string buf(want.size() + 8, '\x5A');
      Writer w(buf.data(), buf.data() + room);
      w.lengths_after(after);
      encode_body(&o, Message<Outer>::table(), w);
      const bool fits = room == want.size();
      EXPECT_EQ(w.overflowed(), !fits) << after << " " << room;
      // With room one byte short, this also covers the place where the last byte of the encoding
      // would have gone.
      EXPECT_EQ(buf.substr(room), std::string(buf.size() - room, '\x5A')) << after << " " << room;
      if (fits) {
        EXPECT_EQ(w.position(), want.size());
        EXPECT_EQ(hex(buf.substr(0, room)), hex(want)) << after;
      }
    }
  }
}

// Arbitrary bytes never crash the decoder, and whatever decodes re-encodes to a stable form.
TEST(Protobuf, MutatedInputsDecodeOrFailCleanly) {
  Outer seed;
  seed.i32 = -7;
  seed.text = "t";
  seed.inner = Inner{"n", {1, 2, 3}};
  seed.inners = {Inner{"a", {}}};
  seed.packed = {1, 2};
  seed.choice.emplace<2>(Inner{"c", {}});
  seed.counts = {{"k", 1}};
  seed.named = {{"x", Inner{"y", {}}}};
  const std::string base = encode(seed);
  // A fixed start makes every run use the same inputs, so a failure can be repeated. It must not
  // be zero, because the shifts and xors below would then yield zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string b = base;
    int edits = 1 + static_cast<int>(next() % 4);
    // Earlier edits may have erased everything, and the remainder by b.size() below needs a
    // non-empty string.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      size_t at = next() % b.size();
      switch (next() % 3) {
        case 0:
          b[at] = static_cast<char>(next());
          break;
        case 1:
          b.erase(at, 1 + next() % 3);
          break;
        default:
          b.insert(at, 1, static_cast<char>(next()));
      }
    }
    auto r = decode<Outer>(b);
    // A refused input is a valid outcome; the checks below concern the ones that decode.
    if (!r) continue;
    ++decoded;
    std::string again = encode(*r);
    auto back = decode<Outer>(again);
    ASSERT_TRUE(back) << hex(b);
    // Compared with the first re-encoding and not with b, since b may hold unknown fields or a
    // field order that the encoder doesn't reproduce.
    EXPECT_EQ(encode(*back), again) << hex(b);
  }
  // Makes sure that the checks in the loop ran at least once.
  EXPECT_GT(decoded, 0);
}

}  // namespace

}  // namespace dovek_formats
