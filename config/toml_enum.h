#pragma once

// Codec for a unit enumeration of config.toml: written as its name, read as a string or as the
// one-entry table form, with the TOML reader's messages.

#include <span>
#include <string_view>

#include "config/mcp_types.h"
#include "formats/record.h"

namespace dovek_config {

template <class E, const auto& Names>
struct TomlEnumCodec {
  static void write(dovek_formats::Writer& w, E v) { w.string(Names[static_cast<size_t>(v)]); }
  static void read(dovek_formats::In in, E& out) {
    size_t i = mcp_types::read_toml_unit_variant(in, std::span<const std::string_view>(Names));
    if constexpr (requires { typename E::Value; }) out = E(static_cast<typename E::Value>(i));
    else out = static_cast<E>(i);
  }
};

}  // namespace dovek_config
