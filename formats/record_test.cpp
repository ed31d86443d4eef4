#include "formats/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <tuple>

#include "text/debug.h"
#include "text/utf8.h"

namespace dovek_formats::rt {

struct Img {
  std::string path;
  uint32_t width = 0;
  std::optional<std::string> mime;
  std::vector<std::string> tags;
};
inline constexpr auto describe(dovek_formats::tag_t<Img>) {
  using namespace dovek_formats;
  return record<Img>("Img", req("path", &Img::path), req("width", &Img::width), opt("mime", &Img::mime),
                     def("tags", &Img::tags, kSkipIfEmpty));
}

struct Strict {
  int32_t a = 0;
  bool b = false;
};
inline constexpr auto describe(dovek_formats::tag_t<Strict>) {
  using namespace dovek_formats;
  return record<Strict>("Strict", req("a", &Strict::a), def("b", &Strict::b)).deny_unknown_fields();
}

enum class Color { Red, Green, Blue };
inline constexpr auto describe(dovek_formats::tag_t<Color>) {
  return dovek_formats::enumeration<Color>("Color", {"red", "green", "blue"});
}

// A class around an enum, read with the TOML forms.
class Level {
 public:
  enum Value : uint8_t { Low, High };
  static constexpr std::string_view kNames[] = {"low", "high"};
  constexpr Level() = default;
  constexpr Level(Value v) : v_(v) {}              // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

 private:
  Value v_ = Low;
};
inline constexpr auto describe(dovek_formats::tag_t<Level>) {
  return dovek_formats::enumeration<Level>("Level", Level::kNames).toml_form();
}

struct Paint {
  Color color = Color::Red;
};
inline constexpr auto describe(dovek_formats::tag_t<Paint>) {
  using namespace dovek_formats;
  return record<Paint>("Paint", req("color", &Paint::color));
}

// The same description read with the other form.
struct TomlPaint {
  Color color = Color::Red;
};
inline constexpr auto describe(dovek_formats::tag_t<TomlPaint>) {
  using namespace dovek_formats;
  return record<TomlPaint>("TomlPaint", req<EnumCodec<Color, EnumForm::Toml>>("color", &TomlPaint::color));
}

// Reads its payload buffered, as envelopes do.
struct Boxed {
  Img img;
};

// A union tagged inside its object.
struct Shape {
  size_t variant = 0;
  Img img;
  std::string other_tag;
};

// Optional strings, records and lists of records, and a record field whose default differs
// from its type's own.
struct Part {
  std::string name;
  uint32_t n = 7;
};
inline constexpr auto describe(dovek_formats::tag_t<Part>) {
  using namespace dovek_formats;
  return record<Part>("Part", req("name", &Part::name), def("n", &Part::n));
}
struct Whole {
  std::optional<std::string> label;
  std::optional<Part> part;
  std::optional<std::vector<Part>> parts;
  Part fixed{.name = "preset", .n = 3};
};
inline constexpr auto describe(dovek_formats::tag_t<Whole>) {
  using namespace dovek_formats;
  return record<Whole>("Whole", opt("label", &Whole::label), opt("part", &Whole::part), opt("parts", &Whole::parts),
                       def("fixed", &Whole::fixed));
}

// Records that compare equal, so that a member may be read as a new value where its default is
// the value its type builds.
struct Point {
  int32_t x = 1;
  int32_t y = 2;
  friend bool operator==(const Point&, const Point&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<Point>) {
  using namespace dovek_formats;
  return record<Point>("Point", def("x", &Point::x), def("y", &Point::y));
}
struct Nested {
  Point plain;
  Point preset{.x = 5, .y = 6};
  std::optional<Point> maybe;
  std::vector<Point> many;
  std::vector<std::string> named{"start"};
  friend bool operator==(const Nested&, const Nested&) = default;
};
inline constexpr auto describe(dovek_formats::tag_t<Nested>) {
  using namespace dovek_formats;
  return record<Nested>("Nested", def("plain", &Nested::plain), def("preset", &Nested::preset),
                        opt("maybe", &Nested::maybe), def("many", &Nested::many), def("named", &Nested::named));
}

}  // namespace dovek_formats::rt

template <>
struct dovek_formats::Codec<dovek_formats::rt::Boxed> {
  static void write(Writer& w, const dovek_formats::rt::Boxed& b) { dovek_formats::write(w, b.img); }
  static void read(In in, dovek_formats::rt::Boxed& out) { read_record(in.buffered(), out.img); }
};

template <>
struct dovek_formats::Codec<dovek_formats::rt::Shape> {
  static void write(Writer&, const dovek_formats::rt::Shape&) {}
  static void read(In in, dovek_formats::rt::Shape& out) {
    static constexpr std::string_view names[] = {"circle", "image"};
    InternalTag t = read_internal_tag(in, "type", names, "Shape", false);
    out.variant = t.variant;
    if (t.variant == 1) read_record(t.payload, out.img, {.expecting = "struct variant Shape::Image"});
  }
};

namespace dovek_formats {

namespace {

using dovek_formats::json::Value;

std::string read_error(auto result) { return result ? std::string("ok") : result.error().to_string(); }

struct Case {
  const char* text;
  const char* expected;
};

TEST(JsonSyntax, ErrorsCarryTheStreamingReadersPositions) {
  std::string deep(128, '['), ok_deep(127, '[');
  ok_deep += std::string(127, ']');
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"-1.5E+99999999999", "number out of range at line 1 column 16"},
      {"[0e99999999999,0.0e99999999999,1e-99999999999]", "ok"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-", "EOF while parsing a value at line 1 column 2"},
      {"\"\\u\"", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u1\"", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\\u12\"", "EOF while parsing a string at line 1 column 12"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\n  x", "expected value at line 2 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"abcdefgh\xff\"", "invalid unicode code point at line 1 column 11"},
      {"\"caf\xc3\xa9 \xe2\x82\xac\"", "ok"},
      {"\"abcdefghij\\x\"", "invalid escape at line 1 column 13"},
      {deep.c_str(), "recursion limit exceeded at line 1 column 128"},
      {ok_deep.c_str(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(dovek_formats::json::parse(c.text)), c.expected) << c.text;
}

// A document reads as its value tree would only when the tree keeps all of it.
TEST(JsonDoc, MatchesItsTreeWhenWholeAndNoKeyRepeats) {
  struct Row {
    std::string text;
    bool matches;
  };
  const Row rows[] = {
      {R"({"a":1,"b":[{"a":2,"c":{"a":3}},{"a":4}]})", true},
      {R"({"a":1,"b":2,"a":3})", false},
      {R"({"b":[{"x":{"k":1,"k":2}}]})", false},
      {R"({"a":1} x)", false},
      {R"({"a":)", false},
      {"[1,\"two\",null]", true},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(dovek_formats::json::Doc::parse(r.text).matches_tree(), r.matches) << r.text;
  auto doc = dovek_formats::json::Doc::parse(R"({"a":1,"error":{"code":"x"}})");
  ASSERT_TRUE(doc.member(0, "error"));
  EXPECT_EQ(doc.node(*doc.member(0, "error")).kind, dovek_formats::json::Kind::Object);
  EXPECT_FALSE(doc.member(0, "code"));
  EXPECT_FALSE(dovek_formats::json::Doc::parse("[1]").member(0, "a"));
}

// Whether a key repeats is settled as the text is parsed, for each text a document is parsed
// into; a built document is searched as before.
TEST(JsonDoc, RepeatedKeysFoundInEveryTextParsedInPlace) {
  using dovek_formats::json::Doc;
  auto object_of = [](int members, bool repeat_last) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
      if (i) text += ",";
      text += "\"k" + std::to_string(repeat_last && i == members - 1 ? 0 : i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  struct Row {
    std::string text;
    bool matches;
  };
  const Row rows[] = {
      {R"({"a":1,"b":{"c":2,"d":3}})", true},
      {R"({"a":1,"b":{"c":2,"c":3}})", false},
      {R"({"choices":[{"delta":{"content":"tok "}}]})", true},
      {R"([{"x":1},{"y":2,"z":3,"y":4}])", false},
      {R"({"ab":1,"ba":2,"a":3,"b":4})", true},
      {R"({"\u0061":1,"a":2})", false},
      {object_of(32, false), true},
      {object_of(33, false), false},
      {object_of(5, true), false},
      {R"({"a":1})", true},
  };
  Doc reused;
  for (const auto& r : rows) {
    Doc::parse_into(reused, r.text);
    EXPECT_EQ(reused.matches_tree(), r.matches) << r.text;
    EXPECT_EQ(Doc::parse(r.text).matches_tree(), r.matches) << r.text;
  }
  Doc::Builder built("");
  built.begin_object(0);
  built.key("a", 0, 0);
  built.u64(1, 0, 0);
  built.key("a", 0, 0);
  built.u64(2, 0, 0);
  built.end(0);
  EXPECT_FALSE(built.finish().matches_tree());
}

// A document parsed again in place holds the new text alone: nothing of a larger, broken or
// escaped text it held before stays behind.
TEST(JsonDoc, ParsedInPlaceReadsAsParsedAfresh) {
  using dovek_formats::json::Doc;
  const std::string texts[] = {R"({"a":[1,2,{"b":"c\nd"}],"e":"\u00e9"})",
                               R"({"a":)",
                               "[1] x",
                               R"({"a":"b"})",
                               R"("\t")",
                               "",
                               R"({"choices":[{"delta":{"content":"tok "}}]})",
                               "{\"\\u00e9\xc3\xa9\":\"caf\xc3\xa9\\n\xe2\x82\xac\\\"\"}"};
  Doc reused;
  // Each text is UTF-8: parsed as one checked already, it reads the same.
  for (const bool checked : {false, true}) {
    for (const auto& text : texts) {
      Doc::parse_into(reused, text, dovek_formats::json::kMaxDepth, /*text_is_utf8=*/checked);
      const Doc fresh = Doc::parse(text);
      EXPECT_EQ(reused.matches_tree(), fresh.matches_tree()) << text;
      EXPECT_EQ(reused.fault() != nullptr, fresh.fault() != nullptr) << text;
      EXPECT_EQ(reused.trailing() != nullptr, fresh.trailing() != nullptr) << text;
      if (fresh.fault()) {
        EXPECT_EQ(reused.fault()->message, fresh.fault()->message) << text;
      }
      ASSERT_EQ(reused.empty(), fresh.empty()) << text;
      if (fresh.empty()) continue;
      ASSERT_EQ(reused.node(0).next, fresh.node(0).next) << text;
      for (uint32_t i = 0; i < fresh.node(0).next; ++i) {
        const auto &r = reused.node(i), &f = fresh.node(i);
        EXPECT_EQ(std::tuple(r.kind, r.begin, r.end, r.count, r.next, r.incomplete),
                  std::tuple(f.kind, f.begin, f.end, f.count, f.next, f.incomplete))
            << text << " node " << i;
        if (f.kind == dovek_formats::json::Kind::String) {
          EXPECT_EQ(reused.str(i), fresh.str(i)) << text;
        }
      }
    }
  }
}

// Keys are compared a word at a time: a difference counts at every offset of every length.
TEST(JsonDoc, SameBytesSeesADifferenceAnywhere) {
  using dovek_formats::json::same_bytes;
  for (size_t n = 0; n <= 20; ++n) {
    const std::string a(n, 'k');
    EXPECT_TRUE(same_bytes(a, std::string(n, 'k'))) << n;
    EXPECT_FALSE(same_bytes(a, a + "k")) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = 'j';
      EXPECT_FALSE(same_bytes(a, b)) << n << " at " << at;
    }
  }
}

// A copied document keeps its own nodes when the one it was copied from parses another text.
TEST(JsonDoc, ACopyKeepsItsNodes) {
  using dovek_formats::json::Doc;
  const std::string text = R"({"a":[1,"b"]})";
  Doc doc = Doc::parse(text);
  const Doc copy = doc;
  Doc::parse_into(doc, "[true]");
  ASSERT_EQ(copy.node(0).next, 5u);
  EXPECT_EQ(copy.node(2).kind, dovek_formats::json::Kind::Array);
  EXPECT_EQ(copy.node(4).kind, dovek_formats::json::Kind::String);
  EXPECT_EQ(copy.str(4), "b");
  EXPECT_EQ(doc.node(0).next, 2u);
}

// Strings are scanned a word at a time: a byte that ends the plain run reads the same at every
// offset from the string's start, and so near the text's end.
TEST(JsonDoc, StringsReadAlikeWhereverTheirSpecialBytesStand) {
  using dovek_formats::from_json;
  for (size_t before = 0; before < 18; ++before) {
    for (size_t after = 0; after < 10; ++after) {
      const std::string a(before, 'a'), b(after, 'b');
      auto quoted = [&](std::string_view middle) { return "\"" + a + std::string(middle) + b + "\""; };
      const std::string at = " (" + std::to_string(before) + ", " + std::to_string(after) + ")";
      EXPECT_EQ(from_json<std::string>(quoted("")).value_or("?"), a + b) << at;
      EXPECT_EQ(from_json<std::string>(quoted("\\n\\\"\\\\")).value_or("?"), a + "\n\"\\" + b) << at;
      EXPECT_EQ(from_json<std::string>(quoted("\xc3\xa9\x7f")).value_or("?"), a + "\xc3\xa9\x7f" + b) << at;
      // After an escape the rest is read on as one run, and checked all the same.
      EXPECT_EQ(from_json<std::string>(quoted("\\t\xc3\xa9 x\\u00e9")).value_or("?"), a + "\t\xc3\xa9 x\xc3\xa9" + b)
          << at;
      EXPECT_EQ(read_error(from_json<std::string>(quoted("\\t\x01"))),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(before + 4))
          << at;
      const std::string broken_after_escape = quoted("\\t\xff");
      EXPECT_EQ(read_error(from_json<std::string>(broken_after_escape)),
                "invalid unicode code point at line 1 column " + std::to_string(broken_after_escape.size()))
          << at;
      const std::string control = quoted("\x01");
      EXPECT_EQ(read_error(from_json<std::string>(control)),
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                    std::to_string(before + 2))
          << at;
      const std::string broken = quoted("\xff");
      EXPECT_EQ(read_error(from_json<std::string>(broken)),
                "invalid unicode code point at line 1 column " + std::to_string(broken.size()))
          << at;
      const std::string unended = "\"" + a;
      EXPECT_EQ(read_error(from_json<std::string>(unended)),
                "EOF while parsing a string at line 1 column " + std::to_string(unended.size()))
          << at;
    }
  }
}

TEST(JsonValue, KeepsNumberKindsAndTheLastOfRepeatedKeys) {
  auto v = dovek_formats::json::parse(R"({"b":1,"a":[-5,-0,1.5,18446744073709551615,18446744073709551616],"b":3})");
  ASSERT_TRUE(v) << v.error().to_string();
  const auto& a = v->find("a")->as_array();
  EXPECT_EQ(a[0].type(), dovek_formats::json::Type::I64);
  EXPECT_EQ(a[1].type(), dovek_formats::json::Type::F64);
  EXPECT_EQ(a[2].type(), dovek_formats::json::Type::F64);
  EXPECT_EQ(a[3].type(), dovek_formats::json::Type::U64);
  EXPECT_EQ(a[4].type(), dovek_formats::json::Type::F64);
  EXPECT_EQ(v->dump(), R"({"a":[-5,-0.0,1.5,18446744073709551615,1.8446744073709552e19],"b":3})");
  EXPECT_EQ(Value(5), *dovek_formats::json::parse("5"));
}

TEST(JsonWrite, EscapesOnlyWhatItMust) {
  EXPECT_EQ(Value(std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f é")).dump(),
            "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"");
}

// JSON text is UTF-8: what is not is written as U+FFFD, one for each maximal ill-formed part,
// wherever it stands against the eight-byte runs.
TEST(JsonWrite, WritesIllFormedUtf8AsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\xff", r},
      {"ok \xc3", "ok " + r},
      {"\xe2\x82 tail", r + " tail"},
      {"\xed\xa0\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"abcdefg\x80\"\xc3\xa9\xc0\xafz", "abcdefg" + r + "\\\"\xc3\xa9" + r + r + "z"},
      {std::string(16, 'a') + "\xfe" + std::string(9, 'b'), std::string(16, 'a') + r + std::string(9, 'b')},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    dovek_formats::append_escaped(out, text);
    EXPECT_EQ(out, "\"" + expected + "\"") << dovek_text::escape_default(text);
    EXPECT_TRUE(dovek_formats::json::parse(out)) << dovek_text::escape_default(text);
  }
}

// Texts are scanned eight bytes at a time: every byte value at every place of texts that end
// before, on and after word boundaries, against a byte-by-byte escaper.
TEST(JsonWrite, EscapesEveryByteWhereverItStands) {
  auto one_by_one = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      const char* named = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\b' ? "\\b"
                          : c == '\t' ? "\\t"
                          : c == '\n' ? "\\n"
                          : c == '\f' ? "\\f"
                          : c == '\r' ? "\\r"
                                      : nullptr;
      if (named) {
        out += named;
      } else if (c < 0x20) {
        char esc[7];
        std::snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out + "\"";
  };
  for (size_t length : {1u, 7u, 8u, 9u, 16u, 17u}) {
    for (size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        if (at + 1 < length) text[length - 1] = static_cast<char>(0xc3);  // a high byte beside it
        std::string out = "<";
        dovek_formats::append_escaped(out, text);
        ASSERT_EQ(out, "<" + one_by_one(dovek_text::lossy_utf8(text)))
            << "length " << length << " at " << at << " byte " << byte;
      }
    }
  }
}

TEST(JsonWrite, FloatsInShortestRoundTripText) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {123456.789, "123456.789"},
  };
  for (auto [d, text] : cases) {
    EXPECT_EQ(Value(d).dump(), text);
    auto back = dovek_formats::json::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as_f64(), d) << text;
  }
  EXPECT_EQ(Value(std::numeric_limits<double>::infinity()).dump(), "null");
  EXPECT_EQ(Value(std::nan("")).dump(), "null");
}

TEST(JsonWrite, IndentedForm) {
  auto v = dovek_formats::json::parse(R"({"b":[1,{}],"a":{"x":[]}})");
  EXPECT_EQ(v->dump_pretty(), "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

// A record read into one that held values keeps none of them: what the text leaves out reads
// as the record's default, whether or not building the record may throw.
TEST(Record, ReadIntoAFilledRecordKeepsNothingOfIt) {
  const auto doc = json::Doc::parse(R"({"path":"p","width":2})");
  ReadCtx ctx{&doc, nullptr, nullptr};
  rt::Img img{.path = "old", .width = 9, .mime = "image/png", .tags = {"a", "b"}};
  read_record(In(ctx, 0, Mode::Text), img);
  EXPECT_EQ(to_json(img), R"({"path":"p","width":2})");

  const auto whole_doc = json::Doc::parse(R"({"label":"l"})");
  ReadCtx whole_ctx{&whole_doc, nullptr, nullptr};
  rt::Whole whole{.label = "old",
                  .part = rt::Part{.name = "x", .n = 1},
                  .parts = std::vector<rt::Part>(2),
                  .fixed = {.name = "changed", .n = 7}};
  read_record(In(whole_ctx, 0, Mode::Text), whole);
  EXPECT_EQ(to_json(whole), to_json(rt::Whole{.label = "l"}));
}

// A member, an element or an optional value read from an object holds the defaults of its type
// for the keys the object leaves out, wherever the record's own default for it is another value.
TEST(Record, NestedRecordsTakeTheirTypesDefaultsForAbsentKeys) {
  auto nested =
      from_json<rt::Nested>(R"({"plain":{"y":9},"preset":{"y":9},"maybe":{"x":8},"many":[{"y":3},{}],"named":["a"]})");
  ASSERT_TRUE(nested) << nested.error().to_string();
  EXPECT_EQ(nested->plain, (rt::Point{.x = 1, .y = 9}));
  EXPECT_EQ(nested->preset, (rt::Point{.x = 1, .y = 9}));
  EXPECT_EQ(nested->maybe, (rt::Point{.x = 8, .y = 2}));
  EXPECT_EQ(nested->many, (std::vector<rt::Point>{{.x = 1, .y = 3}, {.x = 1, .y = 2}}));
  EXPECT_EQ(nested->named, std::vector<std::string>{"a"});
  EXPECT_EQ(from_json<rt::Nested>("{}").value_or(rt::Nested{.plain = {.x = 0}}), rt::Nested{});
}

// A record kept from one document to the next reads each as a new record would, its vectors
// keeping their room.
TEST(Record, ReadIntoAKeptRecordAsIntoANewOne) {
  const std::string texts[] = {
      R"({"plain":{"y":9},"many":[{"x":4},{"y":5},{}],"named":["a","b"],"maybe":{}})",
      R"({"many":[{"x":7}]})",
      R"({"preset":{"x":3},"named":[]})",
      R"({"many":[{"x":"no"}]})",
      R"({"many":[{"x":1},{"x":2}]})",
      "[]",
  };
  rt::Nested kept;
  const rt::Point* room = nullptr;
  for (const auto& text : texts) {
    const auto doc = json::Doc::parse(text);
    const auto fresh = from_doc<rt::Nested>(doc, Mode::Value);
    const std::optional<ReadError> error = from_doc_into(doc, Mode::Value, kept);
    ASSERT_EQ(error.has_value(), !fresh.has_value()) << text;
    if (error) {
      EXPECT_EQ(error->to_string(), fresh.error().to_string()) << text;
      continue;
    }
    EXPECT_EQ(kept, *fresh) << text;
    if (kept.many.size() > 1) {
      if (room) {
        EXPECT_EQ(kept.many.data(), room) << text;
      }
      room = kept.many.data();
    }
  }
  EXPECT_NE(room, nullptr);
}

TEST(Record, WritesInDeclarationOrderAndLeavesOutAbsentValues) {
  EXPECT_EQ(dovek_formats::to_json(dovek_formats::rt::Img{"a", 5, std::nullopt, {}}), R"({"path":"a","width":5})");
  EXPECT_EQ(dovek_formats::to_json(dovek_formats::rt::Img{"a", 5, "m", {"x"}}),
            R"({"path":"a","width":5,"mime":"m","tags":["x"]})");
  EXPECT_EQ(dovek_formats::to_json(dovek_formats::rt::Paint{dovek_formats::rt::Color::Blue}), R"({"color":"blue"})");
  EXPECT_EQ(dovek_formats::try_to_json(std::filesystem::path("\xff")).error().message,
            "path contains invalid UTF-8 characters");
}

TEST(Record, SetsReadRepeatsOnceAndWriteInOrder) {
  using Set = std::set<std::string>;
  auto read = dovek_formats::from_json<Set>(R"(["b","a","b"])");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Set{"a", "b"}));
  EXPECT_EQ(dovek_formats::to_json(*read), R"(["a","b"])");
  EXPECT_EQ(read_error(dovek_formats::from_json<Set>("null")),
            "invalid type: null, expected a sequence at line 1 column 4");
  EXPECT_EQ(read_error(dovek_formats::from_json<Set>(R"(["a",1])")),
            "invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(Record, TextReadErrors) {
  const Case cases[] = {
      {R"({"path":"a","width":1})", "ok"},
      {R"( {"width":1,"path":"a","zz":[1,{"q":null}]} )", "ok"},
      {R"({"path":"a","width":1,"mime":null})", "ok"},
      {R"(["a",1])", "ok"},
      {R"({"width":1})", "missing field `path` at line 1 column 11"},
      {R"({"path":"a"})", "missing field `width` at line 1 column 12"},
      {R"({"path":5,"width":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":[1],"width":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"path":{},"width":1})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"path":"a\"b","width":true})", "invalid type: boolean `true`, expected u32 at line 1 column 27"},
      {R"({"path":"a","path":"b","width":1})", "duplicate field `path` at line 1 column 18"},
      {R"({"path":"a","path" :"b","width":1})", "duplicate field `path` at line 1 column 19"},
      {R"({"path":"a","width":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
      {R"({"path":"a","width":1e16})",
       "invalid type: floating point `10000000000000000.0`, expected u32 at line 1 column 24"},
      {R"({"path":"a","width":1.5e-7})", "invalid type: floating point `0.00000015`, expected u32 at line 1 column 26"},
      {R"({"path":"a","width":-0.0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 24"},
      {R"({"path":"a","width":1.8446744073709552e19})",
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 41"},
      {R"({"path":"a","path"})", "duplicate field `path` at line 1 column 19"},
      {R"({"path":"a","path" })", "duplicate field `path` at line 1 column 20"},
      {R"({"path":"a","width":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"path":"a","width":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"path":"a","width":1,"tags":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"path":"a","width":1,"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"("x")", "invalid type: string \"x\", expected struct Img at line 1 column 3"},
      {R"(null)", "invalid type: null, expected struct Img at line 1 column 4"},
      {R"(["a"])", "invalid length 1, expected struct Img with 4 elements at line 1 column 5"},
      {R"(["a",1,null,[], 9])", "trailing characters at line 1 column 17"},
      {R"(["a",1,null,[],9,)", "trailing characters at line 1 column 16"},
      {R"(["a",1,null,[] x)", "trailing characters at line 1 column 16"},
      {R"(["a",1,null,[],])", "trailing comma at line 1 column 16"},
      {R"(["a",1,null,[])", "EOF while parsing a list at line 1 column 14"},
      {R"(["a",1)", "EOF while parsing a list at line 1 column 6"},
      {R"([5,)", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(["a","w",)", "invalid type: string \"w\", expected u32 at line 1 column 8"},
      {R"({"path":"a","width":1} x)", "trailing characters at line 1 column 24"},
      {R"({"path":"a","width":1,"x":{"deep":[1,2)", "EOF while parsing a list at line 1 column 38"},
      {R"({"path":5,"x":)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\n\"path\":\"a\",\n\"width\":\"w\"}", "invalid type: string \"w\", expected u32 at line 3 column 11"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Img>(c.text)), c.expected) << c.text;
}

TEST(Record, UnknownFieldsRefusedWhereTheRecordSaysSo) {
  EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Strict>(R"({"a":1,"zz":2})")),
            "unknown field `zz`, expected `a` or `b` at line 1 column 11");
  EXPECT_EQ(read_error(
                dovek_formats::from_value<dovek_formats::rt::Strict>(*dovek_formats::json::parse(R"({"a":1,"zz":2})"))),
            "unknown field `zz`, expected `a` or `b`");
}

TEST(Record, ValueAndBufferedReadsDifferOnlyWhereTheRulesSay) {
  auto v = *dovek_formats::json::parse(R"(["a",1,null,[],9])");
  EXPECT_EQ(read_error(dovek_formats::from_value<dovek_formats::rt::Img>(v)),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Boxed>(R"(["a",1,null,[],9])")),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Boxed>(R"({"path":"a","width":1,"path":"b"})")),
            "duplicate field `path`");
  EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Boxed>(R"({"path":"a","width":"x","q":[)")),
            "EOF while parsing a list at line 1 column 29");
  EXPECT_EQ(
      read_error(dovek_formats::from_value<dovek_formats::rt::Img>(*dovek_formats::json::parse(R"({"width":1})"))),
      "missing field `path`");
  EXPECT_EQ(
      read_error(dovek_formats::from_value<dovek_formats::rt::Img>(*dovek_formats::json::parse(R"(["a",1.5e-7])"))),
      "invalid type: floating point `0.00000015`, expected u32");
  auto img = dovek_formats::from_value<dovek_formats::rt::Img>(
      *dovek_formats::json::parse(R"({"width":2,"path":"p","path":"q","tags":["t"],"mime":null})"));
  ASSERT_TRUE(img) << img.error().to_string();
  EXPECT_EQ(dovek_formats::to_json(*img), R"({"path":"q","width":2,"tags":["t"]})");
}

// A record reads alike from text, from a parsed text (buffered or with the tree's rules) and from
// a value tree wherever the text holds no repeated key: results and error texts.
TEST(Record, EverySourceReadsAlike) {
  using dovek_formats::rt::Whole;
  const Case cases[] = {
      {R"({})", R"({"fixed":{"name":"preset","n":3}})"},
      {R"({"label":null,"part":null,"parts":null})", R"({"fixed":{"name":"preset","n":3}})"},
      {R"({"fixed":{"name":"f"},"parts":[{"name":"x","n":1},{"name":"y"}],"part":{"name":"p"},"label":"l"})",
       R"({"label":"l","part":{"name":"p","n":7},"parts":[{"name":"x","n":1},{"name":"y","n":7}],"fixed":{"name":"f","n":7}})"},
      {R"({"zz":{"deep":[1,{"q":null}]},"label":"a","yy":1})", R"({"label":"a","fixed":{"name":"preset","n":3}})"},
      {R"(["l",["p"],[],{"name":"f","n":2}])",
       R"({"label":"l","part":{"name":"p","n":7},"parts":[],"fixed":{"name":"f","n":2}})"},
      {R"({"label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"part":"x"})", "invalid type: string \"x\", expected struct Part"},
      {R"({"part":[]})", "invalid length 0, expected struct Part with 2 elements"},
      {R"({"parts":{}})", "invalid type: map, expected a sequence"},
      {R"({"parts":[{"n":1}]})", "missing field `name`"},
      {R"({"fixed":null})", "invalid type: null, expected struct Part"},
      {R"({"label":"a","part":{"name":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"part":{"name":"p","n":-1}})", "invalid value: integer `-1`, expected u32"},
  };
  auto outcome = [](const std::expected<Whole, dovek_formats::ReadError>& r) {
    return r ? dovek_formats::to_json(*r) : r.error().message;
  };
  for (const auto& c : cases) {
    auto doc = dovek_formats::json::Doc::parse(c.text);
    ASSERT_TRUE(doc.matches_tree()) << c.text;
    EXPECT_EQ(outcome(dovek_formats::from_json<Whole>(c.text)), c.expected) << c.text;
    EXPECT_EQ(outcome(dovek_formats::from_doc<Whole>(doc, dovek_formats::Mode::Buffered)), c.expected) << c.text;
    EXPECT_EQ(outcome(dovek_formats::from_doc<Whole>(doc, dovek_formats::Mode::Value)), c.expected) << c.text;
    EXPECT_EQ(outcome(dovek_formats::from_value<Whole>(*dovek_formats::json::parse(c.text))), c.expected) << c.text;
  }
  // Repeated keys: a parsed text refuses a known one, a value tree keeps the last.
  struct Repeat {
    const char* text;
    const char* from_doc;
    const char* from_tree;
  };
  const Repeat repeats[] = {
      {R"({"label":"a","label":"b"})", "duplicate field `label`", R"({"label":"b","fixed":{"name":"preset","n":3}})"},
      {R"({"part":{"name":"a","name":"b"}})", "duplicate field `name`",
       R"({"part":{"name":"b","n":7},"fixed":{"name":"preset","n":3}})"},
      {R"({"zz":1,"zz":2})", R"({"fixed":{"name":"preset","n":3}})", R"({"fixed":{"name":"preset","n":3}})"},
  };
  for (const auto& r : repeats) {
    auto doc = dovek_formats::json::Doc::parse(r.text);
    EXPECT_EQ(outcome(dovek_formats::from_json<Whole>(r.text)), r.from_doc) << r.text;
    EXPECT_EQ(outcome(dovek_formats::from_doc<Whole>(doc, dovek_formats::Mode::Buffered)), r.from_doc) << r.text;
    EXPECT_EQ(outcome(dovek_formats::from_value<Whole>(*dovek_formats::json::parse(r.text))), r.from_tree) << r.text;
  }
}

TEST(Enumeration, ThreeSourcesThreeRuleSets) {
  // Rows without value and buffered results are not JSON: they are read from text only.
  struct EnumCase {
    const char* text;
    const char* text_result;
    const char* value_result = nullptr;
    const char* buffered_result = nullptr;
  };
  const EnumCase cases[] = {
      {R"("green")", "ok", "ok", "ok"},
      {R"({"green":null})", "ok", "ok", "ok"},
      {R"({"green":{}})", "invalid type: map, expected unit at line 1 column 9", "invalid type: map, expected unit",
       "ok"},
      {R"("pink")", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 6",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`",
       "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({"red":null,"blue":null})", "expected value at line 1 column 11",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {R"({"red":5})", "invalid type: integer `5`, expected unit at line 1 column 8",
       "invalid type: integer `5`, expected unit", "invalid type: integer `5`, expected unit"},
      {R"(1e16)", "expected value at line 1 column 1",
       "invalid type: floating point `10000000000000000.0`, expected string or map",
       "invalid type: floating point `10000000000000000.0`, expected string or map"},
      {R"(tru)", "expected value at line 1 column 1"},
      {R"( -)", "expected value at line 1 column 2"},
      {R"(01)", "expected value at line 1 column 1"},
      {R"()", "EOF while parsing a value at line 1 column 0"},
      {R"("gre)", "EOF while parsing a string at line 1 column 4"},
      {R"({"green":null,})", "expected value at line 1 column 13"},
      {R"({"green":null x)", "expected value at line 1 column 14"},
      {R"({"green":null)", "EOF while parsing an object at line 1 column 13"},
      {R"({"green":tru})", "expected ident at line 1 column 13"},
      {R"({"green" null})", "expected `:` at line 1 column 10"},
      {R"({"pink" null})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 7"},
  };
  struct Buf {
    dovek_formats::rt::Color c;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Color>(c.text)), c.text_result) << c.text;
    if (!c.value_result) continue;
    EXPECT_EQ(read_error(dovek_formats::from_value<dovek_formats::rt::Color>(*dovek_formats::json::parse(c.text))),
              c.value_result)
        << c.text;
    dovek_formats::json::Doc doc = dovek_formats::json::Doc::parse(c.text);
    EXPECT_EQ(read_error(dovek_formats::from_doc<dovek_formats::rt::Color>(doc, dovek_formats::Mode::Buffered)),
              c.buffered_result)
        << c.text;
  }
}

TEST(Enumeration, TomlFormWithItsOwnMessages) {
  const Case cases[] = {
      {R"("high")", "ok"},
      {R"({"high":{}})", "ok"},
      {R"({"high":[]})", "ok"},
      {R"("mid")", "unknown variant `mid`, expected `low` or `high` at line 1 column 5"},
      {R"({"mid":{}})", "unknown variant `mid`, expected `low` or `high` at line 1 column 6"},
      {R"(1)", "wanted string or table at line 1 column 1"},
      {R"({})", "wanted exactly 1 element, found 0 elements at line 1 column 2"},
      {R"({"low":{},"high":{}})", "wanted exactly 1 element, more than 1 element at line 1 column 20"},
      {R"({"low":{"a":1}})", "expected empty table at line 1 column 14"},
      {R"({"low":[1]})", "expected empty array at line 1 column 10"},
      {R"({"low":null})", "expected table, found value at line 1 column 11"},
      {R"({"low":1.5})", "expected table, found float at line 1 column 10"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Level>(c.text)), c.expected) << c.text;
  EXPECT_EQ(dovek_formats::to_json(dovek_formats::rt::Level(dovek_formats::rt::Level::High)), R"("high")");
  EXPECT_EQ(*dovek_formats::from_value<dovek_formats::rt::Level>(*dovek_formats::json::parse(R"({"high":[]})")),
            dovek_formats::rt::Level::High);

  // A TOML date-time stands as a table with the private key: it is no table to an enumeration.
  auto datetime = [](bool as_variant) {
    dovek_formats::json::Doc::Builder b("");
    b.begin_object(0);
    if (as_variant) {
      b.key("low", 0, 0);
      b.begin_object(0);
    }
    b.key(dovek_formats::json::kTomlDatetimeKey, 0, 0);
    b.string("1979-05-27", 0, 0);
    if (as_variant) b.end(0);
    b.end(0);
    return b.finish();
  };
  EXPECT_EQ(read_error(dovek_formats::from_doc<dovek_formats::rt::Level>(datetime(false), dovek_formats::Mode::Value)),
            "wanted string or table");
  EXPECT_EQ(read_error(dovek_formats::from_doc<dovek_formats::rt::Level>(datetime(true), dovek_formats::Mode::Value)),
            "expected table, found datetime");

  // One description, the other form where a field asks for it.
  auto paint = dovek_formats::from_json<dovek_formats::rt::TomlPaint>(R"({"color":{"blue":{}}})");
  ASSERT_TRUE(paint) << paint.error().to_string();
  EXPECT_EQ(paint->color, dovek_formats::rt::Color::Blue);
  EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::TomlPaint>(R"({"color":1})")),
            "wanted string or table at line 1 column 10");
}

TEST(InternalTag, TagAnywhereByNameOrIndex) {
  const Case cases[] = {
      {R"({"path":"p","type":"image","width":2})", "ok"},
      {R"({"type":1,"path":"p","width":2})", "ok"},
      {R"(["image","p",2])", "ok"},
      {R"({"type":"circle"})", "ok"},
      {R"({"path":"p"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"image","type":"image"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"square"})", "unknown variant `square`, expected `circle` or `image` at line 1 column 16"},
      {R"({"type":7})", "invalid value: integer `7`, expected variant index 0 <= i < 2 at line 1 column 9"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
      {R"("image")", "invalid type: string \"image\", expected internally tagged enum Shape at line 1 column 7"},
      {R"({"type":"image","path":"p"})", "missing field `width`"},
      {R"({"type":"image","path":"p","width":1,"path":"q"})", "duplicate field `path`"},
      {R"(["image","p",2,null,[],9])", "invalid length 5, expected 4 elements in sequence"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error(dovek_formats::from_json<dovek_formats::rt::Shape>(c.text)), c.expected) << c.text;
  auto s = dovek_formats::from_json<dovek_formats::rt::Shape>(R"({"path":"p","type":"image","width":2})");
  EXPECT_EQ(s->variant, 1u);
  EXPECT_EQ(s->img.path, "p");
}

}  // namespace

namespace {

TEST(ReadOptions, UnknownKeysAndErrorsCarryTheirKeyPath) {
  std::vector<std::vector<std::string>> unknown;
  dovek_formats::ReadOptions opts;
  opts.on_unknown = [&](const std::vector<std::string>& path) { unknown.push_back(path); };
  auto ok = dovek_formats::from_json<std::vector<dovek_formats::rt::Img>>(
      R"([{"path":"a","width":1},{"path":"b","width":2,"zz":{"q":1}}])", &opts);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(unknown, (std::vector<std::vector<std::string>>{{"1", "zz"}}));
  auto bad = dovek_formats::from_json<std::vector<dovek_formats::rt::Img>>(
      R"([{"path":"a","width":1},{"path":"b","width":"w"}])", &opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, (std::vector<std::string>{"1", "width"}));
  EXPECT_TRUE(bad.error().has_span);
  EXPECT_EQ(bad.error().span_begin, 44u);
  EXPECT_EQ(bad.error().span_end, 47u);

  // A parsed value tree is read through the same reader, key paths and all, in key order.
  unknown.clear();
  auto tree = dovek_formats::json::parse(R"([{"path":"a","width":1},{"width":"w","aa":{"q":1},"path":"b"}])");
  auto from_tree = dovek_formats::from_value<std::vector<dovek_formats::rt::Img>>(*tree, &opts);
  ASSERT_FALSE(from_tree);
  EXPECT_EQ(from_tree.error().to_string(), "invalid type: string \"w\", expected u32");
  EXPECT_EQ(from_tree.error().path, (std::vector<std::string>{"1", "width"}));
  EXPECT_FALSE(from_tree.error().has_span);
  EXPECT_EQ(unknown, (std::vector<std::vector<std::string>>{{"1", "aa"}}));
}

}  // namespace

}  // namespace dovek_formats
