/*
 * Builds JSON schemas from constexpr descriptions of record types and compares them with literal
 * JSON. Each describe() overload, picked by its tag_t argument, pairs member pointers with names
 * and constraints; json_schema walks that description, going into nested records such as Item.
 * Args gathers the varied cases in one record: defaults, optionals, nullable and required fields,
 * enums and a list of records. The other two records cover a schema with no fields and a
 * description that must be refused.
 */
#include "formats/json_schema.h"

#include <gtest/gtest.h>

namespace dovek_formats::jst {

enum class Mode { Fast, Slow };
inline constexpr auto describe(dovek_formats::tag_t<Mode>) {
  return dovek_formats::enumeration<Mode>("Mode", {"fast", "slow"});
}

enum class Size : uint8_t { Small, Large };  // with a codec of its own, as tools declare them
// The order must match the enumerators of Size, because the codec below uses the enumerator's
// value as the index: Large is 1 and gives "large".
constexpr std::string_view kSizes[] = {"small", "large"};

}  // namespace dovek_formats::jst

template <>
struct dovek_formats::Codec<dovek_formats::jst::Size> {
  static void write(Writer& w, dovek_formats::jst::Size v) {
    w.string(dovek_formats::jst::kSizes[static_cast<size_t>(v)]);
  }
  static void read(In in, dovek_formats::jst::Size& out) {
    // The index of the matched name becomes the enumerator, the reverse of write().
    out = static_cast<dovek_formats::jst::Size>(read_unit_variant(in, dovek_formats::jst::kSizes));
  }
};

namespace dovek_formats::jst {

struct Item {
  std::string name;
  std::vector<std::string> tags;
  std::optional<uint32_t> rank;  // a def() optional: none has no default to show
  bool seen = false;             // set by the program, not asked of the model
};
// Kept at namespace scope because the description of Item stores its address, which a constant
// expression can only do for a static object.
inline constexpr dovek_formats::FieldSchema kTag{.min_length = 1, .max_length = 8};
inline constexpr auto describe(dovek_formats::tag_t<Item>) {
  using namespace dovek_formats;
  // Of these four fields only "name" ends up in "required", and the hidden "seen" is missing from
  // the expected schema altogether.
  return record<Item>("Item", req("name", &Item::name).with({.pattern = "^[a-z]+$"}),
                      def("tags", &Item::tags).with({.max_items = 3, .items = &kTag}),
                      def<OptionalCodec<Codec<uint32_t>>>("rank", &Item::rank),
                      def("seen", &Item::seen).with({.hidden = true}));
}

// This use of Item explains its name in words of its own.
inline constexpr std::pair<std::string_view, std::string_view> kItemNames[] = {{"name", "The item's name."}};

struct Args {
  std::string path = ".";
  std::optional<uint64_t> wait_ms;
  std::optional<Mode> mode;
  Size size = Size::Small;
  bool deep = true;
  std::optional<std::string> note;
  std::vector<Item> items;
  double ratio = 0.5;
};
inline constexpr auto describe(dovek_formats::tag_t<Args>) {
  using namespace dovek_formats;
  using A = Args;
  // The expected defaults come from two places: path and deep show their member initializers,
  // while wait_ms is an empty optional and shows its fallback, 100. Size and ratio have
  // initializers too, but hide_default keeps them out.
  return record<A>("Args", def("path", &A::path).with({.description = "Root.", .max_length = 4096}),
                   opt("wait_ms", &A::wait_ms).with({.fallback = 100, .minimum = 10, .maximum = 1000}),
                   opt("mode", &A::mode).with({.nullable = true, .null_first = true}),
                   def("size", &A::size).with({.one_of = kSizes, .hide_default = true}), def("deep", &A::deep),
                   opt("note", &A::note).with({.nullable = true, .required = true}),
                   req("items", &A::items).with({.min_items = 1, .item_descriptions = kItemNames}),
                   def("ratio", &A::ratio).with({.exclusive_minimum = 0, .hide_default = true}));
}

// Code reads its bounds from the description.
static_assert(*dovek_formats::field_schema<Args>("wait_ms").maximum == 1000);
static_assert(*dovek_formats::field_schema<Args>("wait_ms").fallback == 100);

TEST(JsonSchema, FollowsTheDescription) {
  // Key order in this text does not matter, as objects are sorted maps, but array order does.
  // "required" follows the description, so note precedes items, and null_first moves null to the
  // front of "enum" but not of "type".
  auto expected = dovek_formats::json::parse(R"({
    "additionalProperties": false,
    "properties": {
      "deep": {"default": true, "type": "boolean"},
      "items": {
        "items": {
          "additionalProperties": false,
          "properties": {
            "name": {"description": "The item's name.", "pattern": "^[a-z]+$", "type": "string"},
            "rank": {"type": "integer"},
            "tags": {"items": {"maxLength": 8, "minLength": 1, "type": "string"}, "maxItems": 3, "type": "array"}
          },
          "required": ["name"],
          "type": "object"
        },
        "minItems": 1,
        "type": "array"
      },
      "mode": {"enum": [null, "fast", "slow"], "type": ["string", "null"]},
      "note": {"type": ["string", "null"]},
      "path": {"default": ".", "description": "Root.", "maxLength": 4096, "type": "string"},
      "ratio": {"exclusiveMinimum": 0, "type": "number"},
      "size": {"enum": ["small", "large"], "type": "string"},
      "wait_ms": {"default": 100, "maximum": 1000, "minimum": 10, "type": "integer"}
    },
    "required": ["note", "items"],
    "type": "object"
  })");
  // Stops the test here if the literal does not parse, since *expected is read below.
  ASSERT_TRUE(expected);
  auto schema = dovek_formats::json_schema<Args>();
  // Numbers compare by kind as well as value, so a bound of 0 held as a double would differ from
  // the parsed integer 0.
  EXPECT_EQ(schema, *expected) << schema.dump_pretty();
}

struct NoArgs {};
inline constexpr auto describe(dovek_formats::tag_t<NoArgs>) { return dovek_formats::record<NoArgs>("NoArgs"); }

TEST(JsonSchema, RecordWithoutFields) {
  // "properties" stays as an empty object, while "required" is left out when no field needs it.
  EXPECT_EQ(dovek_formats::json_schema<NoArgs>().dump(),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
}

struct Misnamed {
  std::vector<Item> items;
};
inline constexpr std::pair<std::string_view, std::string_view> kNoSuchField[] = {{"title", "Not a field of Item."}};
inline constexpr auto describe(dovek_formats::tag_t<Misnamed>) {
  using namespace dovek_formats;
  // This compiles, because the names in kNoSuchField are matched against Item's fields only when
  // the schema is built.
  return record<Misnamed>("Misnamed", def("items", &Misnamed::items).with({.item_descriptions = kNoSuchField}));
}

// Describing a field the record lacks is a fault of the description, not a schema without it.
TEST(JsonSchema, ItemDescriptionOfAnUnknownFieldThrows) {
  EXPECT_THROW(dovek_formats::json_schema<Misnamed>(), std::logic_error);
}

}  // namespace dovek_formats::jst
