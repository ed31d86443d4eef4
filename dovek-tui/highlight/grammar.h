#pragma once

// TextMate grammars: rules of regular expressions (Oniguruma) that put each piece of a line into
// a stack of scopes, with begin/end rules whose state carries from one line to the next.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/highlight/plist.h"
#include "dovek-tui/highlight/scopes.h"

namespace dovek_tui::highlight::grammar {

struct Regex;  // a compiled expression
struct Rule;

class Grammar {
 public:
  // A grammar from a parsed .tmLanguage property list; nothing when it is not one or one of its
  // expressions does not compile (or the regex library cannot be opened).
  static std::optional<Grammar> from_plist(const plist::Value& value);
  Grammar(Grammar&&) noexcept;
  Grammar& operator=(Grammar&&) noexcept;
  ~Grammar();

  const std::string& name() const;
  const std::vector<std::string>& file_types() const;

  // One piece of a line and the scopes it is in, the grammar's own outermost.
  struct Token {
    size_t start = 0, end = 0;
    Scopes scopes{};
  };
  // The rules open at the end of a line.
  class State {
   public:
    State();
    State(const State&);
    State& operator=(const State&);
    ~State();

   private:
    friend class Grammar;
    struct Frame;
    std::vector<Frame> stack_;
  };

  // The pieces of one line (without its line break), the state carried on; nothing when the
  // regex library fails on it.
  std::optional<std::vector<Token>> tokenize_line(std::string_view line, State& state) const;

 private:
  Grammar();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_tui::highlight::grammar
