#pragma once

// Starting a child that talks over its standard streams: it gets only the variables its caller
// allows of this program's environment, all three streams on pipes, and a process group of its
// own, which a dropped handle kills.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "env/environment.h"
#include "fs/io_error.h"
#include "process/child.h"

namespace dovek_child_rpc {

// Copies into `into` each of `names` that `from` sets (to an empty value too), over what is there.
template <class Map>
void copy_allowed(Map& into, const dovek_env::Environment& from, std::span<const std::string_view> names) {
  for (auto name : names) {
    if (auto v = from.get(name)) into.insert_or_assign(std::string(name), std::string(*v));
  }
}

// Starts `spec` with its standard input, output and error on pipes, leading a group of its own.
[[nodiscard]] std::expected<std::unique_ptr<dovek_process::Child>, dovek_fs::io::IoError> launch(
    dovek_process::Spec spec);

}  // namespace dovek_child_rpc
