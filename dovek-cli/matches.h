#pragma once

// What the parser matched, copied out of it: the options given on each command of the chosen
// path with their values. Lets the conversion into `Cli` compile without the parser library.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dovek-cli/cli.h"
#include "dovek-cli/command_line.h"

namespace velmora {

struct Matches {
  std::string name;
  // Options given on this command, by first long name (or positional name), with their values.
  std::vector<std::pair<std::string, std::vector<std::string>>> given;
  std::unique_ptr<Matches> sub;
};

// `trailing` are the raw words behind `--` of `toolchain run`/`host-run`; `args` the whole line.
// Sets `out.cli`.
void to_cli(const Matches& root, const std::vector<std::string>& trailing, const std::vector<std::string>& args,
            ParseResult& out);

// Decimal integers with an optional sign, in range; nothing else.
std::optional<int64_t> to_signed(std::string_view s);
std::optional<uint64_t> to_unsigned(std::string_view s);

}  // namespace velmora
