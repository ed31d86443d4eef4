#pragma once

// Name-based identifiers: the same namespace and name always give the same UUID.

#include <string_view>

#include "formats/uuid.h"

namespace dovek_formats {

// The version 5 identifier (SHA-1) of `name` within `ns`.
Uuid uuid_v5(const Uuid& ns, std::string_view name);

}  // namespace dovek_formats
