// Parsing a command line with the command tree: help, usage errors, the rules the parser
// library cannot state, and the matches handed to the conversion.

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "dovek-cli/command_tree.h"
#include "dovek-cli/matches.h"

namespace velmora {
namespace {

using App = CLI::App;

App* chosen_app(const App* a) {
  auto v = a->get_subcommands();
  return v.empty() ? nullptr : v.front();
}

bool app_given(const App* a, const std::string& name) { return a->get_option(name)->count() > 0; }
bool is_session_id_command(const App* a) {
  return (a->get_name() == "show" || a->get_name() == "rm") && a->get_parent() != nullptr &&
         a->get_parent()->get_name() == "sessions";
}

std::vector<std::string> values(const App* a, const std::string& name) { return a->get_option(name)->results(); }

// The key of an option in the matches: its first long name, or a positional's name.
std::string key_of(const CLI::Option* o) {
  if (!o->get_lnames().empty()) return "--" + o->get_lnames().front();
  return o->get_name(/*positional=*/true, /*all_options=*/false);
}

std::unique_ptr<Matches> matches_of(const App* a) {
  auto m = std::make_unique<Matches>();
  m->name = a->get_name();
  for (const CLI::Option* o : a->get_options())
    if (o->count() > 0) m->given.emplace_back(key_of(o), o->results());
  if (App* s = chosen_app(a)) m->sub = matches_of(s);
  return m;
}

App* find_subcommand(App* a, const std::string& name) {
  auto found = a->get_subcommands([&](App* s) { return s->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

std::string full_name(const App* a) {
  std::string n = a->get_name();
  for (const App* p = a->get_parent(); p; p = p->get_parent()) n = p->get_name() + " " + n;
  return n;
}

std::vector<App*> selected_chain(App* root) {
  std::vector<App*> chain{root};
  while (App* s = chosen_app(chain.back())) chain.push_back(s);
  return chain;
}

TreeParse usage_error(App* concerned, const std::string& message) {
  CLI::Formatter f;
  std::string usage = f.make_usage(concerned, full_name(concerned));
  while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' ')) usage.pop_back();
  TreeParse r;
  r.status = 2;
  std::string text = message.rfind(": ", 0) == 0 ? message.substr(2) : message;
  r.err = "error: " + text + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
  return r;
}

bool any_option_given(const App* a) {
  for (const CLI::Option* o : a->get_options())
    if (o->count() > 0) return true;
  return false;
}

// Options of app-server itself (globals copied onto it do not count).
bool app_server_option_given(const App* a) {
  for (const char* n :
       {"--listen", "--name", "--parent-auth-epoch", "--parent-socket", "--computer-use", "--state-dir", "--api-url",
        "--search-api-url", "--image-api-url", "--storage-api-url", "--managed-agents-url"})
    if (app_given(a, n)) return true;
  return false;
}

std::string help_of(const App* a) {
  CLI::Formatter f;
  return f.make_help(a, full_name(a), CLI::AppFormatMode::Normal);
}

// Jaro-Winkler similarity of two ASCII words, from 0 (nothing alike) to 1 (equal).
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a == b ? 1.0 : 0.0;
  const size_t window = std::max<size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  std::vector<bool> in_a(a.size()), in_b(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t hi = std::min(i + window + 1, b.size());
    for (size_t j = i > window ? i - window : 0; j < hi; ++j) {
      if (in_b[j] || a[i] != b[j]) continue;
      in_a[i] = in_b[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t half_transpositions = 0;
  for (size_t i = 0, k = 0; i < a.size(); ++i) {
    if (!in_a[i]) continue;
    while (!in_b[k]) ++k;
    if (a[i] != b[k++]) ++half_transpositions;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - static_cast<double>(half_transpositions / 2)) / m) /
                      3.0;
  size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

// The subcommand of `a` whose name is nearest to `word`, among those help shows and `help`
// itself; empty when none is near enough to be the one meant.
std::string nearest_subcommand(const App* a, const std::string& word) {
  std::string best;
  double best_score = 0.7;
  for (const App* s : a->get_subcommands([](const App*) { return true; })) {
    if (s->get_group().empty() && s->get_name() != "help") continue;
    double score = similarity(word, s->get_name());
    if (score > best_score) {
      best_score = score;
      best = s->get_name();
    }
  }
  return best;
}

// "unrecognized subcommand" or another message for a word that names no subcommand of `a`,
// with the nearest one as a tip when there is one.
std::string with_tip(const App* a, const std::string& message, const std::string& word) {
  std::string near = nearest_subcommand(a, word);
  if (near.empty()) return message;
  return message + "\n\n  tip: a similar subcommand exists: '" + near + "'";
}

std::string not_expected(const std::vector<std::string>& words) {
  std::string list;
  for (const std::string& w : words) list += (list.empty() ? "" : " ") + w;
  return std::string(words.size() > 1 ? "The following arguments were not expected: "
                                      : "The following argument was not expected: ") +
         list;
}

// The usage error for words that no option, positional or subcommand of the line took. At a
// command with subcommands, a first word that is no option was meant as a subcommand's name,
// unless it stood behind `--`, which makes every word a positional.
TreeParse extras_error(App* root, bool behind_dash) {
  std::vector<App*> chain = selected_chain(root);
  App* concerned = chain.back();
  std::vector<std::string> words;
  for (App* a : chain) {
    if (a->remaining_size() == 0) continue;
    if (words.empty() && !behind_dash) concerned = a;
    for (std::string& w : a->remaining(/*recurse=*/false))
      if (w != "--") words.push_back(std::move(w));
  }
  if (words.empty()) return usage_error(concerned, "unexpected argument");
  const std::string& first = words.front();
  if (!behind_dash && !concerned->get_subcommands([](const App*) { return true; }).empty() && first.rfind('-', 0) != 0)
    return usage_error(concerned, with_tip(concerned, "unrecognized subcommand '" + first + "'", first));
  return usage_error(concerned, not_expected(words));
}

// The words behind `--` that the positionals of the chosen command did not take: those are its
// last values, in order, when it took them all.
std::vector<std::string> unplaced(const App* chosen_command, const std::vector<std::string>& behind) {
  std::vector<std::string> taken;
  for (const CLI::Option* o : chosen_command->get_options())
    if (o->get_positional())
      for (const std::string& v : o->results()) taken.push_back(v);
  size_t placed = std::min(behind.size(), taken.size());
  while (placed > 0 && !std::equal(behind.begin(), behind.begin() + static_cast<std::ptrdiff_t>(placed),
                                   taken.end() - static_cast<std::ptrdiff_t>(placed)))
    --placed;
  return std::vector<std::string>(behind.begin() + static_cast<std::ptrdiff_t>(placed), behind.end());
}

bool takes_trailing(const std::vector<App*>& chain) {
  return chain.size() == 3 && chain[1]->get_name() == "toolchain" &&
         (chain[2]->get_name() == "run" || chain[2]->get_name() == "host-run");
}

// `required_missing`, when given, is set when the line failed only for a required argument.
// A flag given a value (`--here=no`), told as such: the parser names only the flag.
std::optional<std::string> flag_value_error(std::string_view what, const std::vector<std::string>& args) {
  constexpr std::string_view kOverride = " was given a disallowed flag override";
  if (!what.ends_with(kOverride)) return std::nullopt;
  const std::string prefix = "--" + std::string(what.substr(0, what.size() - kOverride.size())) + "=";
  for (const std::string& a : args)
    if (a.starts_with(prefix))
      return "unexpected value '" + a.substr(prefix.size()) + "' for '" + prefix.substr(0, prefix.size() - 1) +
             "' found; no more were expected";
  return std::nullopt;
}

// Where in `args` the first word stands that no option, positional or subcommand took; npos when
// every word was taken.
size_t first_extra_at(App* root, const std::vector<std::string>& args) {
  for (App* a : selected_chain(root))
    for (const std::string& w : a->remaining(/*recurse=*/false)) {
      if (w == "--") continue;
      auto at = std::find(args.begin(), args.end(), w);
      return at == args.end() ? 0 : static_cast<size_t>(at - args.begin());
    }
  return std::string::npos;
}

// Where the first of `names` (or `name=value` of one of them) stands in `args`, before any `--`.
size_t first_word_at(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i)
    for (std::string_view n : names)
      if (args[i] == n || (args[i].starts_with(n) && args[i].size() > n.size() && args[i][n.size()] == '=')) return i;
  return std::string::npos;
}

// The command whose help was asked for: the one the help option stands in, not a subcommand
// named after it.
App* help_target(const std::vector<App*>& chain, const std::vector<std::string>& args, size_t help_at) {
  if (help_at == std::string::npos) return chain.back();
  App* target = chain.front();
  size_t from = 0;
  for (size_t k = 1; k < chain.size(); ++k) {
    auto at = std::find(args.begin() + static_cast<std::ptrdiff_t>(from), args.end(), chain[k]->get_name());
    if (at == args.end() || static_cast<size_t>(at - args.begin()) > help_at) break;
    target = chain[k];
    from = static_cast<size_t>(at - args.begin()) + 1;
  }
  return target;
}

// The option a value error of the library names: "--agent: Codex not in ..." names `--agent`.
size_t value_error_at(const std::vector<std::string>& args, std::string_view what) {
  // A hidden option's own check names it behind the empty name the library gives it.
  if (what.starts_with(": ")) what.remove_prefix(2);
  size_t colon = what.find(':');
  if (!what.starts_with("--") || colon == std::string_view::npos) return std::string::npos;
  return first_word_at(args, {what.substr(0, colon)});
}

// Options given to app-server ahead of one of its subcommands: the line is refused as soon as the
// subcommand's name comes. `at` is set to where that name stands in `args`.
std::optional<TreeParse> app_server_conflict(App* root, const std::vector<std::string>& args, size_t* at = nullptr) {
  for (App* a : selected_chain(root)) {
    if (a->get_name() != "app-server" || a->get_parent() != root) continue;
    App* s = chosen_app(a);
    if (!s || !app_server_option_given(a)) return std::nullopt;
    if (at) {
      auto server = std::find(args.begin(), args.end(), std::string("app-server"));
      auto name = std::find(server, args.end(), s->get_name());
      *at = name == args.end() ? 0 : static_cast<size_t>(name - args.begin());
    }
    return usage_error(a, "the subcommand '" + s->get_name() + "' cannot be used with the options of app-server");
  }
  return std::nullopt;
}

// A flag given a value. The library refuses `--flag=no` itself, but takes `--flag=true` and
// `--flag=` as the bare flag. `at` is set to where the word stands in `args`.
std::optional<TreeParse> flag_given_a_value(const std::vector<App*>& chain, const std::vector<std::string>& args,
                                            size_t* at = nullptr) {
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string& w = args[i];
    const size_t eq = w.find('=');
    if (!w.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = w.substr(2, eq - 2);
    for (App* a : chain)
      for (const CLI::Option* o : a->get_options())
        if (!o->get_positional() && o->get_items_expected_max() == 0 && o->check_lname(name)) {
          if (at) *at = i;
          return usage_error(
              a, "unexpected value '" + w.substr(eq + 1) + "' for '--" + name + "' found; no more were expected");
        }
  }
  return std::nullopt;
}

// An option given a second time to one command, told where that second time stands in `args`
// (before any `--`), with the count of the whole line. The library finds a second value while it
// reads, but counts a flag again and checks that only once every word is read.
std::optional<TreeParse> repeated_in_line(App* root, const std::vector<std::string>& args, size_t* at) {
  App* command = root;
  std::map<const CLI::Option*, std::pair<size_t, App*>> seen;  // count, command
  const CLI::Option* first_repeated = nullptr;
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string& w = args[i];
    if (w.size() > 1 && w.starts_with('-')) {
      const size_t eq = w.find('=');
      const bool attached = eq != std::string::npos || (w[1] != '-' && w.size() > 2);
      const std::string name = eq != std::string::npos ? w.substr(0, eq) : attached ? w.substr(0, 2) : w;
      const CLI::Option* o = command->get_option_no_throw(name);
      if (!o || o->get_positional()) continue;
      auto& [count, owner] = seen[o];
      owner = command;
      if (++count == 2 && !first_repeated) {
        first_repeated = o;
        *at = i;
      }
      // Its value is the next word: always when one is required, else when it is no option or command.
      if (!attached && o->get_items_expected_max() > 0 && i + 1 < args.size() && args[i + 1] != "--" &&
          (o->get_items_expected_min() > 0 ||
           (!args[i + 1].starts_with('-') && !find_subcommand(command, args[i + 1]))))
        ++i;
      continue;
    }
    if (App* s = find_subcommand(command, w)) command = s;
  }
  if (!first_repeated) return std::nullopt;
  const auto& [count, owner] = seen[first_repeated];
  return usage_error(owner, key_of(first_repeated) + ": At Most 1 required but received " + std::to_string(count));
}

// The error of a word that nothing took, of a flag given a value, of an option given twice, or of
// a subcommand that options of app-server stand before, whichever comes first in the line, when
// it stands before `at` (npos: anywhere).
std::optional<TreeParse> earlier_error(App* root, const std::vector<std::string>& args, bool behind_dash, size_t at) {
  size_t extra = first_extra_at(root, args);
  size_t conflict = std::string::npos;
  std::optional<TreeParse> refused = app_server_conflict(root, args, &conflict);
  size_t valued_at = std::string::npos;
  std::optional<TreeParse> valued = flag_given_a_value(selected_chain(root), args, &valued_at);
  size_t repeat_at = std::string::npos;
  std::optional<TreeParse> repeated = repeated_in_line(root, args, &repeat_at);
  if (repeated && repeat_at < at && repeat_at < valued_at && repeat_at < extra && (!refused || repeat_at < conflict))
    return repeated;
  if (valued && valued_at < at && valued_at < extra && (!refused || valued_at < conflict)) return valued;
  if (extra != std::string::npos && extra < at && (!refused || extra < conflict))
    return extras_error(root, behind_dash);
  if (refused && (at == std::string::npos || conflict < at)) return refused;
  return std::nullopt;
}

// The option of `a` that `word` names, when it takes a value.
const CLI::Option* value_option(App* a, const std::string& word) {
  const CLI::Option* o = a->get_option_no_throw(word);
  return o && !o->get_positional() && o->get_items_expected_max() > 0 ? o : nullptr;
}

// The command that the words before each index choose, read in one pass: entry `i` for the
// words before `i`, and one more entry for the whole line.
std::vector<App*> commands_along(App* root, const std::vector<std::string>& words) {
  std::vector<App*> along;
  along.reserve(words.size() + 1);
  App* command = root;
  for (size_t i = 0; i < words.size(); ++i) {
    along.push_back(command);
    const std::string& w = words[i];
    if (w.size() > 1 && w.starts_with('-')) {
      const CLI::Option* o = w.find('=') == std::string::npos ? value_option(command, w) : nullptr;
      // Its value is the next word: always when one is required, else when it is no option or command.
      if (o && i + 1 < words.size() &&
          (o->get_items_expected_min() > 0 ||
           (!words[i + 1].starts_with('-') && !find_subcommand(command, words[i + 1])))) {
        ++i;
        along.push_back(command);
      }
      continue;
    }
    if (App* s = find_subcommand(command, w)) command = s;
  }
  along.push_back(command);
  return along;
}

// The option, of any kind, that `name` names in `command`.
const CLI::Option* option_of(App* command, const std::string& name) {
  const CLI::Option* o = command->get_option_no_throw(name);
  return o && !o->get_positional() ? o : nullptr;
}

// A word that the parser reads as an option of its own; a negative number is a value.
bool looks_like_option(const std::string& w) {
  return w.size() > 1 && w.starts_with('-') && w != "--" && (w[1] < '0' || w[1] > '9');
}

// Where the first option stands whose required value would be the next word although that word
// is an option: the line is read up to it, and the option has no value. npos when none.
size_t value_missing_at(App* root, const std::vector<std::string>& words) {
  App* command = root;
  for (size_t i = 0; i + 1 < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w.starts_with('-')) {
      const CLI::Option* o = w.find('=') == std::string::npos ? value_option(command, w) : nullptr;
      if (!o) continue;
      if (o->get_items_expected_min() > 0) {
        if (looks_like_option(words[i + 1])) return i;
        ++i;
      } else if (!words[i + 1].starts_with('-') && !find_subcommand(command, words[i + 1])) {
        ++i;
      }
      continue;
    }
    if (App* s = find_subcommand(command, w)) command = s;
  }
  return std::string::npos;
}

// The command whose option a value error names: the one that the words before that option
// choose. The library checks values once every word is read, when the chosen command may be a
// subcommand further on.
App* value_error_owner(App* root, const std::vector<std::string>& args, std::string_view what) {
  const size_t at = value_error_at(args, what);
  if (at == std::string::npos) return selected_chain(root).back();
  return commands_along(root, args)[at];
}

// The library leaves the name of a hidden option out of its messages (": 1 required <STATE_DIR>
// missing"); the option is found by its placeholder among the options of the line's commands, the
// innermost first, and named as a visible one is.
std::string with_hidden_name(const std::vector<App*>& chain, const std::string& what) {
  if (!what.starts_with(": ")) return what;
  const size_t open = what.find('<');
  const size_t close = open == std::string::npos ? open : what.find('>', open);
  if (close == std::string::npos) return what;
  const std::string placeholder = what.substr(open, close - open + 1);
  for (auto a = chain.rbegin(); a != chain.rend(); ++a)
    for (const CLI::Option* o : (*a)->get_options())
      if (!o->get_positional() && o->get_group().empty() && !o->get_lnames().empty() &&
          o->get_type_name() == placeholder)
        return "--" + o->get_lnames().front() + what;
  return what;
}

// The words as the library is to read them. `-m=value` gives the option the value behind `=`, as
// `--model=value` does; the library would keep the `=` in the value. A flag so given (`-h=x`) is
// given a value as `--help=x` is. `--name=` gives the option an
// empty value; the library reads an empty value after `=` as none and takes the next word instead,
// so the word is split and the library reads the empty value.
std::vector<std::string> with_empty_values(App* root, const std::vector<std::string>& line) {
  std::vector<std::string> words;
  const std::vector<App*> along = commands_along(root, line);
  for (size_t i = 0; i < line.size(); ++i) {
    std::string w = line[i];
    if (w == "--") {
      words.insert(words.end(), line.begin() + static_cast<std::ptrdiff_t>(i), line.end());
      break;
    }
    if (w.size() > 2 && w[0] == '-' && w[1] != '-' && w[2] == '=')
      if (const CLI::Option* o = option_of(along[i], w.substr(0, 2)); o && !o->get_lnames().empty())
        w = "--" + o->get_lnames().front() + w.substr(2);
    if (w.size() > 3 && w.starts_with("--") && w.ends_with('=') && w.find('=') == w.size() - 1 &&
        value_option(along[i], w.substr(0, w.size() - 1))) {
      words.push_back(w.substr(0, w.size() - 1));
      words.emplace_back();
      continue;
    }
    words.push_back(w);
  }
  return words;
}

TreeParse parse_once(Tree& t, const std::vector<std::string>& line, bool behind_dash = false,
                     bool* required_missing = nullptr) {
  const std::vector<std::string> read = with_empty_values(&t.root, line);
  const size_t missing = value_missing_at(&t.root, read);
  const std::vector<std::string> args(read.begin(), missing == std::string::npos
                                                        ? read.end()
                                                        : read.begin() + static_cast<std::ptrdiff_t>(missing) + 1);
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  TreeParse r;
  // The library reads every word before it checks values, help and rules. The line is judged in
  // its order instead: a word that nothing takes wins over what stands behind it, and over the
  // rules that are checked once all words are read.
  auto earlier = [&](size_t at) { return earlier_error(&t.root, args, behind_dash, at); };
  // The help or version word itself counts: given a value (`--help=x`), it is a flag given a value.
  auto through = [](size_t at) { return at == std::string::npos ? at : at + 1; };
  try {
    t.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const size_t help_at = first_word_at(args, {"-h", "--help"});
    if (auto e = earlier(through(help_at))) return std::move(*e);
    r.out = help_of(help_target(selected_chain(&t.root), args, help_at));
    return r;
  } catch (const CLI::CallForAllHelp&) {
    r.out = help_of(selected_chain(&t.root).back());
    return r;
  } catch (const CLI::CallForVersion& e) {
    if (auto x = earlier(through(first_word_at(args, {"-V", "-v", "--version"})))) return std::move(*x);
    r.out = std::string(e.what()) + "\n";
    return r;
  } catch (const CLI::ExtrasError&) {
    if (auto e = earlier(std::string::npos)) return std::move(*e);
    return extras_error(&t.root, behind_dash);
  } catch (const CLI::RequiredError& e) {
    if (auto x = earlier(std::string::npos)) return std::move(*x);
    if (required_missing) *required_missing = true;
    App* concerned = selected_chain(&t.root).back();
    // A session command's id is named by its argument id, as the record knows it.
    if (is_session_id_command(concerned) && !app_given(concerned, "ID"))
      return usage_error(concerned, "the following required argument was not provided: id");
    return usage_error(concerned, e.what());
  } catch (const CLI::ConversionError& e) {
    if (auto x = earlier(value_error_at(args, e.what()))) return std::move(*x);
    return usage_error(value_error_owner(&t.root, args, e.what()), e.what());
  } catch (const CLI::ValidationError& e) {
    if (auto x = earlier(value_error_at(args, e.what()))) return std::move(*x);
    return usage_error(value_error_owner(&t.root, args, e.what()), e.what());
  } catch (const CLI::ParseError& e) {
    // A missing option value or a flag given a value is found while the words are read, so what
    // `earlier` finds stood before it; needs and excludes are checked once all words are read.
    if (auto x = earlier(std::string::npos)) return std::move(*x);
    const std::vector<App*> chain = selected_chain(&t.root);
    return usage_error(chain.back(), flag_value_error(e.what(), args).value_or(with_hidden_name(chain, e.what())));
  }
  r.status = -1;  // parsed
  return r;
}

// A flag given twice to one command: no option is repeatable. The library refuses a second value
// itself, in these words, but counts a flag again.
std::optional<TreeParse> repeated_option(const std::vector<App*>& chain) {
  for (App* a : chain)
    for (const CLI::Option* o : a->get_options())
      if (!o->get_positional() && o->count() > 1)
        return usage_error(a, key_of(o) + ": At Most 1 required but received " + std::to_string(o->count()));
  return std::nullopt;
}

TreeParse parse_with(const std::vector<std::string>& args, const std::set<std::string>& named, bool only_named) {
  // `--` ends the options: every word behind it is a positional of the command the words before it
  // choose. `toolchain run` and `host-run` take those words as raw arguments; any other command
  // has the whole line parsed again, as its required positionals may stand behind the `--`.
  auto dash = std::find(args.begin(), args.end(), std::string("--"));
  std::vector<std::string> trailing;
  auto t = std::make_unique<Tree>();
  t->build(&named, only_named);
  bool required_missing = false;
  TreeParse r = parse_once(*t, std::vector<std::string>(args.begin(), dash), /*behind_dash=*/false, &required_missing);
  if (dash != args.end() && takes_trailing(selected_chain(&t->root))) {
    if (r.status == -1) trailing.assign(dash + 1, args.end());
  } else if (dash != args.end() && (r.status == -1 || required_missing)) {
    t = std::make_unique<Tree>();
    t->build(&named, only_named);
    r = parse_once(*t, args, /*behind_dash=*/true);
    if (r.status != -1) return r;
    App* chosen_command = selected_chain(&t->root).back();
    std::vector<std::string> left = unplaced(chosen_command, std::vector<std::string>(dash + 1, args.end()));
    if (!left.empty()) return usage_error(chosen_command, not_expected(left));
  }
  if (r.status != -1) return r;
  r.status = 0;
  std::vector<App*> chain = selected_chain(&t->root);
  size_t valued_at = std::string::npos;
  size_t repeat_at = std::string::npos;
  auto valued = flag_given_a_value(chain, args, &valued_at);
  auto repeated = repeated_in_line(&t->root, args, &repeat_at);
  if (valued && (!repeated || valued_at <= repeat_at)) return std::move(*valued);
  if (repeated) return std::move(*repeated);
  if (auto twice = repeated_option(chain)) return std::move(*twice);
  // host-run refuses an empty list itself, once the pinned toolchain is leased.
  if (takes_trailing(chain) && trailing.empty() && chain.back()->get_name() != "host-run")
    return usage_error(chain.back(), "the following required argument was not provided: -- <ARGS>...");
  App* last = chain.back();
  if (last->get_name() == "help" && chain.size() > 1) {
    App* target = chain[chain.size() - 2];
    for (const std::string& w : values(last, "COMMAND")) {
      App* next = find_subcommand(target, w);
      if (!next) return usage_error(last, with_tip(target, "the subcommand '" + w + "' wasn't recognized", w));
      target = next;
    }
    r.out = help_of(target);
    return r;
  }
  if (t->needs_subcommand.count(last)) {
    if (any_option_given(last)) return usage_error(last, "a subcommand is required but one was not provided");
    r.status = 2;
    r.err = help_of(last);
    return r;
  }
  if (auto c = app_server_conflict(&t->root, args)) return std::move(*c);
  for (App* a : chain) {
    if (a->get_name() == "app-server" && a->get_parent() == &t->root) {
      if (!chosen_app(a) && !app_given(a, "--listen"))
        return usage_error(a, "the following required argument was not provided: --listen <LISTEN>");
    }
  }

  r.matches = matches_of(&t->root);
  r.trailing = std::move(trailing);
  return r;
}

}  // namespace

TreeParse parse_tree(const std::vector<std::string>& args, const std::set<std::string>& named, bool only_named) {
  return parse_with(args, named, only_named);
}

}  // namespace velmora
