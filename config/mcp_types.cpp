#include "config/mcp_types.h"

#include <string>

#include "config/toml_doc.h"
#include "formats/record.h"

namespace dovek_config::mcp_types {

std::string_view to_string(McpServerTransport t) { return kTransportNames[static_cast<size_t>(t)]; }

std::string_view to_string(McpServerCapability c) { return kCapabilityNames[static_cast<size_t>(c)]; }

namespace {

size_t match_variant(dovek_formats::In at, std::string_view value, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == value) return i;
  }
  at.fail("unknown variant `" + std::string(value) + "`, expected " + dovek_formats::one_of(names));
}

std::string_view toml_type_name(dovek_formats::json::Kind k) {
  using dovek_formats::json::Kind;
  switch (k) {
    case Kind::String:
      return "string";
    case Kind::U64:
    case Kind::I64:
      return "integer";
    case Kind::F64:
      return "float";
    case Kind::Bool:
      return "boolean";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "table";
    default:
      return "value";
  }
}

// The reader presents a TOML date-time as a table holding only the private date-time key; an
// enumeration must still see it as a date-time, not as a table.
bool is_datetime(const dovek_formats::In& in) {
  if (in.kind() != dovek_formats::json::Kind::Object || in.node().count != 1) return false;
  bool only_datetime = false;
  in.for_each_member([&](const dovek_formats::In::Member& m) { only_datetime = m.name == toml_doc::kDatetimeKey; });
  return only_datetime;
}

}  // namespace

size_t read_toml_unit_variant(const dovek_formats::In& in, std::span<const std::string_view> names) {
  using dovek_formats::json::Kind;
  Kind k = in.kind();
  if (k == Kind::String) return match_variant(in, in.get_str(), names);
  if (k != Kind::Object || is_datetime(in)) in.fail("wanted string or table");

  // The one-entry table form: {spelling = {}} or {spelling = []}.
  uint32_t count = 0;
  std::optional<dovek_formats::In::Member> only;
  in.for_each_member([&](const dovek_formats::In::Member& m) {
    if (count++ == 0) only.emplace(m);
  });
  if (count == 0) in.fail("wanted exactly 1 element, found 0 elements");
  if (count > 1) in.fail("wanted exactly 1 element, more than 1 element");
  size_t index = match_variant(only->key, only->name, names);
  const dovek_formats::In& value = only->value;
  if (is_datetime(value)) value.fail("expected table, found datetime");
  switch (value.kind()) {
    case Kind::Object:
      if (value.node().count != 0) value.fail("expected empty table");
      break;
    case Kind::Array:
      if (value.node().count != 0) value.fail("expected empty array");
      break;
    default:
      value.fail("expected table, found " + std::string(toml_type_name(value.kind())));
  }
  return index;
}

}  // namespace dovek_config::mcp_types

using dovek_config::mcp_types::McpServerCapability;
using dovek_config::mcp_types::McpServerTransport;

void dovek_formats::Codec<McpServerTransport>::write(Writer& w, const McpServerTransport& v) {
  w.string(dovek_config::mcp_types::to_string(v));
}
void dovek_formats::Codec<McpServerTransport>::read(In in, McpServerTransport& out) {
  out = static_cast<McpServerTransport>(
      dovek_config::mcp_types::read_toml_unit_variant(in, dovek_config::mcp_types::kTransportNames));
}
void dovek_formats::Codec<McpServerCapability>::write(Writer& w, const McpServerCapability& v) {
  w.string(dovek_config::mcp_types::to_string(v));
}
void dovek_formats::Codec<McpServerCapability>::read(In in, McpServerCapability& out) {
  out = static_cast<McpServerCapability>(
      dovek_config::mcp_types::read_toml_unit_variant(in, dovek_config::mcp_types::kCapabilityNames));
}
