#pragma once

// The two kinds of memory scope: the user's own, and one per project.

#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_memory {

enum class MemoryScope { Global, Project };

inline constexpr std::string_view kScopeNames[] = {"global", "project"};
// Records write a scope as its JSON form and read only that form.
constexpr auto describe(dovek_formats::tag_t<MemoryScope>) {
  return dovek_formats::enumeration<MemoryScope>("MemoryScope", kScopeNames);
}

// "global" or "project": the JSON form.
std::string_view scope_name(MemoryScope scope);
// "Global" or "Project": the diagnostic form some error texts show.
std::string_view scope_debug_name(MemoryScope scope);

}  // namespace dovek_memory
