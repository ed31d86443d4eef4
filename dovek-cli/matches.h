#pragma once

// What the parser matched, copied out of it: the options given on each command of the chosen
// path with their values. Lets the conversion into `Cli` compile without the parser library.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct ParseResult;

struct Matches {
  std::string name;
  // Options given on this command, by first long name (or positional name), with their values.
  std::vector<std::pair<std::string, std::vector<std::string>>> given;
  std::unique_ptr<Matches> sub;
};

// What the parser made of a line, before the conversion into `Cli`: `matches` when the line
// names something to run, else the exit status with help or version text (`out`) or a usage
// error (`err`).
struct TreeParse {
  TreeParse();
  ~TreeParse();
  TreeParse(TreeParse&&) noexcept;
  TreeParse& operator=(TreeParse&&) noexcept;

  int status = 0;
  std::string out;
  std::string err;
  std::unique_ptr<Matches> matches;
  std::vector<std::string> trailing;  // the raw words behind `--` of `toolchain run`/`host-run`
};

// Parses `args` with the command tree (command_parse.cpp, the one place the parser library runs).
// With `only_named`, only the top-level commands in `named` (the words of the line) are built.
TreeParse parse_tree(const std::vector<std::string>& args, const std::set<std::string>& named, bool only_named);

// `trailing` are the raw words behind `--` of `toolchain run`/`host-run`; `args` the whole line.
// Sets `out.cli`.
void to_cli(const Matches& root, const std::vector<std::string>& trailing, const std::vector<std::string>& args,
            ParseResult& out);

// Decimal integers with an optional sign, in range; nothing else.
std::optional<int64_t> to_signed(std::string_view s);
std::optional<uint64_t> to_unsigned(std::string_view s);

}  // namespace velmora
