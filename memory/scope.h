#pragma once

// The two kinds of memory scope: the user's own, and one per project.

#include <string_view>

namespace dovek_memory {

enum class MemoryScope { Global, Project };

// "global" or "project": the JSON form.
std::string_view scope_name(MemoryScope scope);
// "Global" or "Project": the diagnostic form some error texts show.
std::string_view scope_debug_name(MemoryScope scope);

}  // namespace dovek_memory
