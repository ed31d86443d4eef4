#include "formats/record_shapes.h"

#include <gtest/gtest.h>

namespace dovek_formats::rs {

struct Circle {
  uint32_t r = 0;
  friend bool operator==(const Circle&, const Circle&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Circle>) {
  using namespace dovek_formats;
  return record<Circle>("variant Shape::Circle", req("r", &Circle::r));
}
struct Label {
  std::string text;
  std::optional<std::string> font;
  friend bool operator==(const Label&, const Label&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Label>) {
  using namespace dovek_formats;
  return record<Label>("variant Shape::Label", req("text", &Label::text), opt("font", &Label::font));
}

struct Shape {
  std::variant<Circle, Label> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Shape>) {
  return dovek_formats::tagged<Shape>("Shape", "type", &Shape::value, {"circle", "label"});
}

// The same union whose tag must be a name.
struct NamedShape {
  std::variant<Circle, Label> value;
};
constexpr auto describe(dovek_formats::tag_t<NamedShape>) {
  return dovek_formats::tagged<NamedShape>("NamedShape", "type", &NamedShape::value, {"circle", "label"})
      .naming_tags_only();
}

// Unknown tags kept by the last alternative; a unit alternative; payload errors after the object.
struct Note {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Other {
    std::string kind;
    friend bool operator==(const Other&, const Other&) = default;
  };
  std::variant<Text, Ping, Other> value;
  friend bool operator==(const Note&, const Note&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Note::Text>) {
  using namespace dovek_formats;
  return record<Note::Text>("variant Note::Text", req("text", &Note::Text::text));
}
constexpr auto describe(dovek_formats::tag_t<Note>) {
  return dovek_formats::tagged<Note>("Note", "kind", &Note::value, {"text", "ping"}, &Note::Other::kind)
      .placing_payload_errors_after();
}

struct State {
  std::variant<Circle, std::monostate> value;
  friend bool operator==(const State&, const State&) = default;
};
constexpr auto describe(dovek_formats::tag_t<State>) {
  return dovek_formats::external<State>("State", &State::value, {"circle", "none"});
}

// A line: its own keys beside a kind/data pair; kind "stop" has no data.
struct Item {
  size_t kind = 1;
  uint32_t n = 0;
  friend bool operator==(const Item&, const Item&) = default;
};
struct ItemContent {
  static constexpr std::array<std::string_view, 2> kinds = {"count", "stop"};
  static size_t kind(const Item& v) { return v.kind; }
  static bool has_data(const Item& v) { return v.kind == 0; }
  static void write_data(dovek_formats::Writer& w, const Item& v) { w.u64(v.n); }
  static void read(size_t kind, const dovek_formats::In* data, const dovek_formats::In& at, Item& out) {
    out.kind = kind;
    if (kind == 1) {
      if (data && !data->is_null()) data->fail_type("unit variant Item::Stop");
      return;
    }
    if (!data) at.fail("missing field `data`");
    out.n = data->get_int<uint32_t>("u32");
  }
};
struct Line {
  std::optional<std::string> turn;
  uint32_t ts = 0;
  Item item;
  friend bool operator==(const Line&, const Line&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Line>) {
  using namespace dovek_formats;
  return envelope<Line, ItemContent>("Line", "kind", "data", &Line::item, opt("turn", &Line::turn),
                                     req("ts", &Line::ts));
}

[[nodiscard]] std::expected<uint32_t, std::string> at_most_100(uint32_t v) {
  if (v > 100) return std::unexpected("must be at most 100");
  return v;
}
struct Gauge {
  uint32_t percent = 0;
};
constexpr auto describe(dovek_formats::tag_t<Gauge>) {
  using namespace dovek_formats;
  return record<Gauge>("Gauge", req<CheckedCodec<Codec<uint32_t>, &at_most_100>>("percent", &Gauge::percent));
}

// Told apart by their fields: a strict Circle first, then a Label.
struct StrictCircle {
  uint32_t r = 0;
  friend bool operator==(const StrictCircle&, const StrictCircle&) = default;
};
constexpr auto describe(dovek_formats::tag_t<StrictCircle>) {
  using namespace dovek_formats;
  return record<StrictCircle>("StrictCircle", req("r", &StrictCircle::r)).deny_unknown_fields();
}
struct Mark {
  std::variant<StrictCircle, Label> value;
  friend bool operator==(const Mark&, const Mark&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Mark>) { return dovek_formats::untagged<Mark>("Mark", &Mark::value); }

}  // namespace dovek_formats::rs

DOVEK_DECLARE_CODEC(dovek_formats::rs::Mark);
DOVEK_DEFINE_SHAPE_CODEC(dovek_formats::rs::Mark);
DOVEK_DECLARE_CODEC(dovek_formats::rs::Shape);
DOVEK_DECLARE_CODEC(dovek_formats::rs::NamedShape);
DOVEK_DEFINE_SHAPE_CODEC(dovek_formats::rs::NamedShape);
DOVEK_DECLARE_CODEC(dovek_formats::rs::Note);
DOVEK_DECLARE_CODEC(dovek_formats::rs::State);
DOVEK_DECLARE_CODEC(dovek_formats::rs::Line);
DOVEK_DEFINE_SHAPE_CODEC(dovek_formats::rs::Shape);
DOVEK_DEFINE_SHAPE_CODEC(dovek_formats::rs::Note);
DOVEK_DEFINE_SHAPE_CODEC(dovek_formats::rs::State);
DOVEK_DEFINE_SHAPE_CODEC(dovek_formats::rs::Line);

namespace dovek_formats {

namespace {

template <class T>
std::string read_error(std::string_view text) {
  auto r = dovek_formats::from_json<T>(text);
  return r ? std::string("ok") : r.error().to_string();
}

struct Case {
  const char* text;
  const char* expected;
};

TEST(RecordShapes, WriteAndReadBack) {
  dovek_formats::rs::Shape label{dovek_formats::rs::Label{"hi", "mono"}};
  EXPECT_EQ(dovek_formats::to_json(label), R"({"type":"label","text":"hi","font":"mono"})");
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Shape>(dovek_formats::to_json(label)), label);
  dovek_formats::rs::State circle{dovek_formats::rs::Circle{3}}, none{std::monostate{}};
  EXPECT_EQ(dovek_formats::to_json(circle), R"({"circle":{"r":3}})");
  EXPECT_EQ(dovek_formats::to_json(none), R"("none")");
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::State>(R"({"circle":{"r":3}})"), circle);
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::State>(R"("none")"), none);
  dovek_formats::rs::Line line{"t1", 5, {0, 7}}, stop{std::nullopt, 6, {1, 0}};
  EXPECT_EQ(dovek_formats::to_json(line), R"({"turn":"t1","ts":5,"kind":"count","data":7})");
  EXPECT_EQ(dovek_formats::to_json(stop), R"({"ts":6,"kind":"stop"})");
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Line>(R"({"data":7,"ts":5,"kind":"count","turn":"t1"})"), line);
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Line>(R"({"kind":"stop","ts":6,"turn":null})"), stop);
}

TEST(RecordShapes, TaggedUnionErrors) {
  const Case cases[] = {
      {R"({"r":1,"type":"circle"})", "ok"},
      {R"(["circle",1])", "ok"},
      {R"({"type":1,"text":"a"})", "ok"},
      {R"({"r":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"square"})", "unknown variant `square`, expected `circle` or `label` at line 1 column 16"},
      {R"({"type":"circle","type":"circle"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9"},
      // The payload is read buffered: its errors carry no position.
      {R"({"type":"label"})", "missing field `text`"},
      {R"({"type":"circle","r":"x"})", "invalid type: string \"x\", expected u32"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<dovek_formats::rs::Shape>(c.text), c.expected) << c.text;
  EXPECT_EQ(read_error<dovek_formats::rs::NamedShape>(R"({"type":"circle","r":1})"), "ok");
  EXPECT_EQ(read_error<dovek_formats::rs::NamedShape>(R"({"type":0,"r":1})"),
            "invalid type: integer `0`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(read_error<dovek_formats::rs::NamedShape>(R"([0,1])"),
            "invalid type: integer `0`, expected variant identifier at line 1 column 2");
}

TEST(RecordShapes, UntaggedUnion) {
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Mark>(R"({"r":2})"),
            dovek_formats::rs::Mark{dovek_formats::rs::StrictCircle{2}});
  // A key the first alternative refuses sends the value on to the next.
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Mark>(R"({"text":"a","r":2})"),
            (dovek_formats::rs::Mark{dovek_formats::rs::Label{"a", std::nullopt}}));
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Mark>(R"([3])"),
            dovek_formats::rs::Mark{dovek_formats::rs::StrictCircle{3}});
  EXPECT_EQ(dovek_formats::from_json<std::vector<dovek_formats::rs::Mark>>(R"([{"r":1},{"text":"b"}])"),
            (std::vector<dovek_formats::rs::Mark>{{dovek_formats::rs::StrictCircle{1}},
                                                  {dovek_formats::rs::Label{"b", std::nullopt}}}));
  dovek_formats::rs::Mark label{dovek_formats::rs::Label{"hi", "mono"}};
  EXPECT_EQ(dovek_formats::to_json(label), R"({"text":"hi","font":"mono"})");
  EXPECT_EQ(dovek_formats::to_json(dovek_formats::rs::Mark{dovek_formats::rs::StrictCircle{4}}), R"({"r":4})");
  const Case cases[] = {
      {R"({"r":"x"})", "data did not match any variant of untagged enum Mark at line 1 column 9"},
      {R"({"r":1,"r":1})", "data did not match any variant of untagged enum Mark at line 1 column 13"},
      {R"(5)", "data did not match any variant of untagged enum Mark at line 1 column 1"},
      // A syntax error is itself, wherever it stands in the value.
      {R"({"r":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"r":1 "x"})", "expected `,` or `}` at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<dovek_formats::rs::Mark>(c.text), c.expected) << c.text;
}

TEST(RecordShapes, TaggedUnionWithCatchAll) {
  const Case cases[] = {
      // Read and written back.
      {R"({"text":"a","kind":"text"})", R"({"kind":"text","text":"a"})"},
      {R"({"kind":"ping","x":1})", R"({"kind":"ping"})"},
      {R"(["ping",1,2])", R"({"kind":"ping"})"},
      {R"({"kind":"zzz","a":1})", R"({"kind":"zzz"})"},
      {R"({"kind":7})", R"({"kind":"7"})"},
      // The tag's errors stand where they are; the payload's after the whole object.
      {R"({"text":"a"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"kind":"text"})", "missing field `text` at line 1 column 15"},
      {R"({"kind":"text","text":1} )", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum Note at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = dovek_formats::from_json<dovek_formats::rs::Note>(c.text);
    EXPECT_EQ(r ? dovek_formats::to_json(*r) : r.error().to_string(), c.expected) << c.text;
  }
  EXPECT_EQ(dovek_formats::from_json<dovek_formats::rs::Note>(R"({"kind":"zzz"})")->value,
            (dovek_formats::rs::Note{dovek_formats::rs::Note::Other{"zzz"}}.value));
}

TEST(RecordShapes, ExternalUnionErrors) {
  const Case cases[] = {
      {R"({"none":null})", "ok"},
      {R"("circle")", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"({"circle":5})", "invalid type: integer `5`, expected struct variant at line 1 column 11"},
      {R"({"none":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"circle":{"r":1},"none":null})", "expected value at line 1 column 17"},
      {R"("square")", "unknown variant `square`, expected `circle` or `none` at line 1 column 8"},
      {R"(5)", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<dovek_formats::rs::State>(c.text), c.expected) << c.text;
}

TEST(RecordShapes, EnvelopeErrors) {
  const Case cases[] = {
      {R"({"ts":1,"kind":"stop","other":[1]})", "ok"},
      {R"({"kind":"stop"})", "missing field `ts` at line 1 column 15"},
      {R"({"ts":1})", "missing field `kind` at line 1 column 8"},
      {R"({"ts":1,"data":2})", "missing field `kind` at line 1 column 17"},
      {R"({"ts":1,"kind":"count"})", "missing field `data` at line 1 column 23"},
      {R"({"ts":1,"ts":2,"kind":"stop"})", "duplicate field `ts` at line 1 column 12"},
      {R"({"ts":1,"kind":"stop","kind":"stop"})", "duplicate field `kind` at line 1 column 36"},
      {R"({"ts":1,"data":1,"data":2,"kind":"count"})", "duplicate field `data` at line 1 column 41"},
      {R"({"ts":1,"kind":"count","data":1,"kind":"count"})", "duplicate field `kind` at line 1 column 47"},
      {R"({"ts":1,"kind":"other"})", "unknown variant `other`, expected `count` or `stop` at line 1 column 23"},
      {R"({"ts":1,"kind":"count","data":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 34"},
      {R"({"ts":1,"kind":"stop","x":[1,})", "expected value at line 1 column 30"},
      {R"([1])", "invalid type: sequence, expected struct Line at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<dovek_formats::rs::Line>(c.text), c.expected) << c.text;
}

TEST(RecordShapes, CheckedValueFailsAfterTheValue) {
  EXPECT_EQ(read_error<dovek_formats::rs::Gauge>(R"({"percent": 100})"), "ok");
  EXPECT_EQ(read_error<dovek_formats::rs::Gauge>(R"({"percent": 101 , "x": 1})"),
            "must be at most 100 at line 1 column 15");
  EXPECT_EQ(read_error<dovek_formats::rs::Gauge>(R"({"percent": "1"})"),
            "invalid type: string \"1\", expected u32 at line 1 column 15");
}

}  // namespace

}  // namespace dovek_formats
