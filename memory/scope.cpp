/*
 * Names a memory scope for JSON and for diagnostics; anything but Global counts as project.
 */
#include "memory/scope.h"

namespace dovek_memory {

std::string_view scope_name(MemoryScope scope) { return scope == MemoryScope::Global ? "global" : "project"; }

std::string_view scope_debug_name(MemoryScope scope) { return scope == MemoryScope::Global ? "Global" : "Project"; }

}  // namespace dovek_memory
