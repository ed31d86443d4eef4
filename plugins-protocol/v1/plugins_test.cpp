/*
 * Checks the plugin messages against hand-written wire bytes: decoded values, exact error texts,
 * nesting limits, replies cut into slices, and the bytes written back. Inputs are hex strings
 * turned into bytes by `unhex`, and values are compared through `canon`, that is, by their
 * encodings. The tests on `Installation` cover the wire format in detail, first alone and then
 * nested in a `ListResponse`. The later ones turn to presence, oneofs and the merging of repeated
 * submessages.
 */
#include "plugins-protocol/v1/plugins.h"

#include <gtest/gtest.h>

#include "plugins-protocol/v1/samples.h"

namespace dovek_plugins_protocol::v1 {
namespace {

// Steps three characters at a time, two hex digits and a blank, so the input needs exactly one
// separator between bytes. An empty string gives no bytes.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

namespace pb = dovek_formats::protobuf;

// The generated messages have no comparison: equal values have equal canonical encodings.
template <class T>
std::string canon(const T& v) {
  return pb::encode(v);
}

Installation make(std::string org, std::string plugin, std::string rev, int64_t gen, std::string by = "",
                  std::string at = "") {
  return {.organization_id = std::move(org),
          .plugin_id = std::move(plugin),
          .revision = std::move(rev),
          .generation = gen,
          .updated_by = std::move(by),
          .updated_at = std::move(at)};
}

TEST(InstallationTest, DecodeTable) {
  const std::string p = "failed to decode Protobuf message: ";
  // A repeated scalar field keeps its last value. Ten varint bytes hold 64 bits with one bit left
  // for the tenth, so a tenth byte of 01 passes and 02 fails. Errors inside a known field name the
  // message and field; errors in a key or in skipped data do not. `80 80 80 80 10` is a key of
  // 2^32, one past the 32-bit range, and `23 2C` opens group 4 but closes group 5.
  struct Case {
    std::string input;  // hex bytes, one blank between
    std::optional<Installation> value;
    std::string error;
  } cases[] = {
      {"", Installation{}, ""},
      {"0A 01 6F 12 01 70 1A 01 72 28 03 32 01 75 3A 01 74", make("o", "p", "r", 3, "u", "t"), ""},
      {"28 07", make("", "", "", 7), ""},
      {"28 07 28 09", make("", "", "", 9), ""},
      {"1A 01 61 1A 01 62", make("", "", "b", 0), ""},
      // All 64 bits, no zig-zag.
      {"28 FF FF FF FF FF FF FF FF FF 01", make("", "", "", -1), ""},
      {"28 80 80 80 80 80 80 80 80 80 01", make("", "", "", INT64_MIN), ""},
      // Field 4 and other unknown numbers are skipped, whatever their wire type.
      {"20 01 12 01 70", make("", "p", "", 0), ""},
      {"22 00 12 01 70", make("", "p", "", 0), ""},
      {"25 01 02 03 04 21 01 02 03 04 05 06 07 08 23 08 01 24 12 01 70", make("", "p", "", 0), ""},
      {"42 02 FF FF 12 01 70", make("", "p", "", 0), ""},
      {"08 2A", std::nullopt, p + "Installation.organization_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"2A 01 00", std::nullopt, p + "Installation.generation: invalid wire type: LengthDelimited (expected Varint)"},
      {"2D 00 00 00 00", std::nullopt,
       p + "Installation.generation: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"2C", std::nullopt, p + "Installation.generation: invalid wire type: EndGroup (expected Varint)"},
      {"1A 01 FF", std::nullopt, p + "Installation.revision: invalid string value: data is not UTF-8 encoded"},
      {"12 05 61 62", std::nullopt, p + "Installation.plugin_id: buffer underflow"},
      {"28", std::nullopt, p + "Installation.generation: invalid varint"},
      {"28 FF FF FF FF FF FF FF FF FF 02", std::nullopt, p + "Installation.generation: invalid varint"},
      {"28 FF FF FF FF FF FF FF FF FF FF 01", std::nullopt, p + "Installation.generation: invalid varint"},
      {"32 02 C3", std::nullopt, p + "Installation.updated_by: buffer underflow"},
      {"3A 01 C3", std::nullopt, p + "Installation.updated_at: invalid string value: data is not UTF-8 encoded"},
      {"80 80 80 80 10", std::nullopt, p + "invalid key value: 4294967296"},
      {"02 00", std::nullopt, p + "invalid tag value: 0"},
      {"0F", std::nullopt, p + "invalid wire type value: 7"},
      {"24", std::nullopt, p + "unexpected end group tag"},
      {"23 2C", std::nullopt, p + "unexpected end group tag"},
      {"22 03 00", std::nullopt, p + "buffer underflow"},
  };
  for (const auto& c : cases) {
    auto r = dovek_formats::protobuf::decode<Installation>(unhex(c.input));
    if (c.value) {
      // Must be the asserting form: it leaves the test before the next line dereferences a result
      // that holds an error.
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().to_string();
      EXPECT_EQ(canon(*r), canon(*c.value)) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().to_string(), c.error) << c.input;
    }
  }
}

TEST(InstallationTest, SkipsUnknownGroupsWithinTheNestingBudget) {
  auto groups = [](int n) {
    std::string s;
    // The byte is 4 * 8 + 3, field 4 with the start-group wire type; the matching end below is 4 *
    // 8 + 4. All starts come before all ends, so `n` is the nesting depth.
    for (int i = 0; i < n; ++i) s += "\x23";  // start group 4
    for (int i = 0; i < n; ++i) s += "\x24";
    return s;
  };
  // A budget of 100 admits exactly 100 nested groups, which pins the default from both sides.
  EXPECT_TRUE(dovek_formats::protobuf::decode<Installation>(groups(100)));
  EXPECT_EQ(dovek_formats::protobuf::decode<Installation>(groups(101)).error().to_string(),
            "failed to decode Protobuf message: recursion limit reached");
  // One level down, as in a reply that holds the installation.
  EXPECT_TRUE(dovek_formats::protobuf::decode<Installation>(groups(99), 99));
  EXPECT_FALSE(dovek_formats::protobuf::decode<Installation>(groups(100), 99));
}

TEST(InstallationTest, InsideAReply) {
  // Three installations: one with generation 1, one of length zero that still counts as an element
  // with default values, and one with plugin "p" followed by an unknown field 4.
  auto ok = dovek_formats::protobuf::decode<ListResponse>(unhex("0A 02 28 01 0A 00 0A 05 12 01 70 22 00"));
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->installations.size(), 3u);
  EXPECT_EQ(ok->installations[0].generation, 1);
  EXPECT_EQ(ok->installations[2].plugin_id, "p");

  // The path in the text starts at the innermost field and goes outwards. In `0A 02 12 02 61 62`
  // the string runs past the two bytes its installation was given, though the buffer holds them,
  // so the error is the exceeded length and names only the outer field. In `0A 05 12 01` the
  // buffer itself is too short.
  const std::pair<std::string, std::string> failures[] = {
      {"0A 03 12 01 FF",
       "Installation.plugin_id: ListResponse.installations: invalid string value: data is not UTF-8 encoded"},
      {"0A 02 2A 00",
       "Installation.generation: ListResponse.installations: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"0A 02 12 02 61 62", "ListResponse.installations: delimited length exceeded"},
      {"0A 05 12 01", "ListResponse.installations: buffer underflow"},
      {"08 01", "ListResponse.installations: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& [input, error] : failures) {
    auto r = dovek_formats::protobuf::decode<ListResponse>(unhex(input));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().to_string(), "failed to decode Protobuf message: " + error) << input;
  }

  // The installation's own fields sit one level down: 99 nested unknown groups pass, 100 fail.
  auto in_reply = [](int groups) {
    // Builds a reply with a single installation made up only of nested groups. For 99 of them the
    // body is 198 bytes, so its length prefix is the two-byte varint C6 01.
    std::string body(groups, '\x23');  // start group 4
    body.append(groups, '\x24');
    std::string reply;
    dovek_formats::protobuf::Writer w(reply);
    w.key(1, dovek_formats::protobuf::WireType::LengthDelimited);
    w.bytes(body);
    return reply;
  };
  EXPECT_TRUE(dovek_formats::protobuf::decode<ListResponse>(in_reply(99)));
  EXPECT_EQ(dovek_formats::protobuf::decode<ListResponse>(in_reply(100)).error().to_string(),
            "failed to decode Protobuf message: ListResponse.installations: recursion limit reached");
}

// Slices split anywhere, also inside a string, a varint or a key, read as one buffer; an error
// is the one the whole buffer gives.
TEST(InstallationTest, ReplyInSlices) {
  // C3 A9 is one two-byte character at offsets 12 and 13, so a cut at 13 falls inside it. In
  // `bad`, C3 is followed by 28, which is no continuation byte, so the text is invalid however it
  // is sliced.
  const std::string ok = unhex("0A 02 28 01 0A 09 12 07 70 6C 75 67 C3 A9 6E");
  const std::string bad = unhex("0A 04 12 02 C3 28");
  for (const std::string& reply : {ok, bad}) {
    auto whole = dovek_formats::protobuf::decode<ListResponse>(reply);
    // The end is included: there the first slice holds the whole reply and the other two are
    // empty.
    for (size_t cut = 0; cut <= reply.size(); ++cut) {
      std::string_view r(reply);
      // The middle slice is at most three bytes long. `substr` throws when its start lies past the
      // end, hence the `min`: with 15 bytes and a cut at 14 the last slice starts at 15, not 17.
      const std::string_view slices[] = {r.substr(0, cut), r.substr(cut, 3), r.substr(std::min(reply.size(), cut + 3))};
      auto got = decode_slices<ListResponse>(slices);
      ASSERT_EQ(got.has_value(), whole.has_value()) << cut;
      if (got) EXPECT_EQ(canon(*got), canon(*whole)) << cut;
      else EXPECT_EQ(got.error().to_string(), whole.error().to_string()) << cut;
    }
  }
  // No slices at all take the joining path with an empty buffer, which decodes as a message with
  // default values and not as an error.
  auto listing = decode_slices<ListResponse>(std::span<const std::string_view>{});
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->installations.empty());
  const std::string_view slices[] = {std::string_view(ok).substr(0, 9), std::string_view(ok).substr(9)};
  EXPECT_EQ(decode_slices<ListResponse>(slices)->installations[1].plugin_id, "plug\xC3\xA9n");
}

TEST(InstallationTest, EncodesInFieldOrderWithoutDefaults) {
  EXPECT_EQ(dovek_formats::protobuf::encode(Installation{}), "");
  Installation i = make("o", "", "r", -1, "", "t");
  std::string b = dovek_formats::protobuf::encode(i);
  // The empty `plugin_id` and `updated_by` leave no trace. A negative generation is sign-extended
  // to 64 bits, so -1 takes the full ten varint bytes.
  EXPECT_EQ(b, unhex("0A 01 6F 1A 01 72 28 FF FF FF FF FF FF FF FF FF 01 3A 01 74"));
  EXPECT_EQ(canon(*dovek_formats::protobuf::decode<Installation>(b)), canon(i));
}

TEST(SkillCapabilityTest, DecodeTable) {
  const std::string p = "failed to decode Protobuf message: ";
  // `10 01 10 00` shows that an explicit zero still overrides an earlier true, and `18 05` is an
  // unknown field 3 that is skipped.
  struct Case {
    std::string input;
    std::optional<SkillCapability> value;
    std::string error;
  } cases[] = {
      {"", SkillCapability{}, ""},
      {"0A 02 68 69 10 01", SkillCapability{"hi", true}, ""},
      {"10 01 10 00", SkillCapability{"", false}, ""},
      {"18 05 10 01", SkillCapability{"", true}, ""},
      {"12 01 01", std::nullopt,
       p + "SkillCapability.requires_workspace: invalid wire type: LengthDelimited (expected Varint)"},
      {"0A 01 FF", std::nullopt, p + "SkillCapability.description: invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    auto got = dovek_formats::protobuf::decode<SkillCapability>(unhex(c.input));
    if (c.value) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().to_string();
      EXPECT_EQ(canon(*got), canon(*c.value)) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().to_string(), c.error) << c.input;
    }
  }
  EXPECT_EQ(dovek_formats::protobuf::encode(SkillCapability{"hi", true}), unhex("0A 02 68 69 10 01"));
  EXPECT_EQ(dovek_formats::protobuf::encode(SkillCapability{}), "");
}

TEST(PluginMessagesTest, EveryMessageRoundTrips) {
  for (const auto& s : samples::plugins()) {
    // Works on untyped messages through each table's operations, so one loop covers all sample
    // types. The object from `create` has to be handed back to `destroy` of the same table, as a
    // `void*` cleans up nothing by itself.
    void* msg = s.table->ops()->value.create();
    ASSERT_TRUE(pb::detail::merge_top(msg, *s.table, s.bytes, pb::kDefaultBudget)) << s.message;
    // The size is computed apart from the writing, so the two can disagree; both are held against
    // the sample. This requires samples in canonical form, with fields in table order and defaults
    // left out.
    EXPECT_EQ(s.table->ops()->size(msg), s.bytes.size()) << s.message;
    std::string out;
    pb::Writer w(out);
    s.table->ops()->encode(msg, w);
    EXPECT_EQ(out, s.bytes) << s.message;
    s.table->ops()->value.destroy(msg);
  }
}

TEST(PluginMessagesTest, PresenceAndDefaults) {
  // The first catalog page of a client without an organization is empty on the wire.
  EXPECT_EQ(pb::encode(CatalogRequest{}), "");
  // `offset` has no presence of its own, so zero is the default and is not written.
  EXPECT_EQ(pb::encode(CatalogRequest{.organization_id = "o", .offset = 0}), unhex("0A 01 6F"));
  // Optional fields are written when set, also empty or zero.
  EXPECT_EQ(pb::encode(ListRequest{.organization_id = ""}), unhex("0A 00"));
  EXPECT_EQ(pb::encode(InstallRequest{.plugin_id = "p", .generation = 0}), unhex("12 01 70 20 00"));
  EXPECT_EQ(pb::encode(UninstallRequest{.generation = 0}), unhex("18 00"));
  // 65536 is 4 * 2^14, so its varint is two bytes with empty payload and then 04.
  EXPECT_EQ(pb::encode(ReadResourceRequest{
                .organization_id = "o", .plugin_id = "p", .revision = "r", .path = "a", .offset = 65536}),
            unhex("0A 01 6F 12 01 70 1A 01 72 22 01 61 28 80 80 04"));
  // An absent author and an empty one stay distinct: `32 00` is field 6 with length zero, which
  // sets the optional to "".
  EXPECT_FALSE(pb::decode<Package>(unhex("0A 01 70"))->author);
  EXPECT_EQ(pb::decode<Package>(unhex("32 00"))->author, std::optional<std::string>(""));
  // Whatever an empty reply carries is skipped.
  EXPECT_TRUE(pb::decode<UninstallResponse>(unhex("0A 01 78 10 05")));
}

TEST(PluginMessagesTest, CapabilityKindLastMemberWins) {
  // A skill arrives first and a managed connector after it; setting the second member discards the
  // first.
  auto c = pb::decode<Capability>(unhex("12 02 10 01 1A 01 67"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind.number(), Capability::kManagedConnector);
  EXPECT_EQ(*c->managed_connector(), "g");
  c = pb::decode<Capability>(unhex("1A 01 61 1A 01 62"));
  EXPECT_EQ(*c->managed_connector(), "b");
  c = pb::decode<Capability>(unhex("22 01 78"));
  EXPECT_EQ(*c->other(), "x");
  // The member already held is merged field by field.
  c = pb::decode<Capability>(unhex("12 03 0A 01 64 12 02 10 01"));
  EXPECT_EQ(c->skill()->description, "d");
  EXPECT_TRUE(c->skill()->requires_workspace);
  EXPECT_FALSE(pb::decode<Capability>(unhex("0A 01 69"))->kind);
}

TEST(PluginMessagesTest, ResolvedPluginMergesItsInstallation) {
  // The installation comes in two parts with a resource between them: plugin "p" first, generation
  // 2 later. Being a single submessage it is merged, while `resources` is a list to which each
  // occurrence adds an element.
  auto r = pb::decode<ResolvedPlugin>(unhex("0A 03 12 01 70 12 05 0A 01 61 10 07 0A 02 28 02 1A 01 7B"));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->installation);
  EXPECT_EQ(r->installation->plugin_id, "p");
  EXPECT_EQ(r->installation->generation, 2);
  ASSERT_EQ(r->resources.size(), 1u);
  EXPECT_EQ(r->resources[0].path, "a");
  EXPECT_EQ(r->resources[0].size, 7u);
  // A lone brace is no complete JSON, yet it is accepted: decoding treats this field as plain
  // text.
  EXPECT_EQ(r->provenance_json, "{");
  EXPECT_FALSE(pb::decode<ResolvedPlugin>("")->installation);
  // A chunk's data is bytes: not checked as text.
  EXPECT_EQ(pb::decode<Resource>(unhex("1A 01 FF 20 05"))->data, "\xFF");
  EXPECT_EQ(pb::decode<Resource>(unhex("12 01 FF")).error().to_string(),
            "failed to decode Protobuf message: Resource.path: invalid string value: data is not UTF-8 encoded");
}

}  // namespace
}  // namespace dovek_plugins_protocol::v1
