#include "config/status_line.h"

#include <algorithm>
#include "formats/record_shapes.h"

namespace dovek_config::status_line {

constexpr auto describe(dovek_formats::tag_t<Fields>) {
  using namespace dovek_formats;
  return record<Fields>("Fields", opt("items", &Fields::items), opt("secondary_items", &Fields::secondary_items),
                        def("use_theme_colors", &Fields::use_theme_colors));
}

}  // namespace dovek_config::status_line

namespace dovek_config::status_line {

namespace {
bool has(const std::vector<StatusLineItem>& v, StatusLineItem i) { return std::find(v.begin(), v.end(), i) != v.end(); }
}  // namespace

std::expected<StatusLineConfig, std::string> StatusLineConfig::from_fields(Fields fields) {
  StatusLineConfig c;
  c.items = std::move(fields.items);
  c.secondary_items = std::move(fields.secondary_items);
  c.use_theme_colors = fields.use_theme_colors;
  std::vector<bool> seen(std::size(kStatusLineItemNames), false);
  auto walk = [&](const std::vector<StatusLineItem>& line) -> std::expected<void, std::string> {
    for (StatusLineItem i : line) {
      auto idx = static_cast<size_t>(i);
      if (seen[idx]) return std::unexpected("duplicate status_line item '" + std::string(to_string(i)) + "'");
      seen[idx] = true;
    }
    return {};
  };
  if (auto r = walk(c.primary_items()); !r) return std::unexpected(r.error());
  if (c.secondary_items) {
    if (auto r = walk(*c.secondary_items); !r) return std::unexpected(r.error());
  }
  return c;
}

std::vector<StatusLineItem> StatusLineConfig::primary_items() const {
  if (items) return *items;
  return {StatusLineItem::ModelWithReasoning};
}

std::vector<StatusLineItem> StatusLineConfig::effective_secondary_items() const {
  if (secondary_items) return *secondary_items;
  std::vector<StatusLineItem> out;
  for (StatusLineItem i : {StatusLineItem::CurrentDir, StatusLineItem::GitBranch}) {
    if (!items || !has(*items, i)) out.push_back(i);
  }
  return out;
}

bool StatusLineConfig::contains(StatusLineItem item) const {
  if (has(primary_items(), item)) return true;
  return has(effective_secondary_items(), item);
}

}  // namespace dovek_config::status_line

namespace dovek_config::status_line {
namespace {

Fields fields_of(const StatusLineConfig& v) { return Fields{v.items, v.secondary_items, v.use_theme_colors}; }

// Read through `Fields` (so type errors name "struct Fields"), then checked.
using StatusLineCodec =
    dovek_formats::CheckedCodec<dovek_formats::Codec<Fields>, &StatusLineConfig::from_fields, &fields_of>;

}  // namespace
}  // namespace dovek_config::status_line

void dovek_formats::Codec<dovek_config::status_line::StatusLineConfig>::write(
    Writer& w, const dovek_config::status_line::StatusLineConfig& v) {
  dovek_config::status_line::StatusLineCodec::write(w, v);
}

void dovek_formats::Codec<dovek_config::status_line::StatusLineConfig>::read(
    In in, dovek_config::status_line::StatusLineConfig& out) {
  dovek_config::status_line::StatusLineCodec::read(in, out);
}

DOVEK_DEFINE_RECORD_CODEC(dovek_config::status_line::Fields);
