// Parsing a command line with the command tree: help, usage errors, the rules the parser
// library cannot state, and the matches handed to the conversion.

#include <algorithm>
#include <memory>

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

std::vector<std::string> values(const App* a, const std::string& name) { return a->get_option(name)->results(); }

// The key of an option in the matches: its first long name, or a positional's name.
std::string key_of(const CLI::Option* o) {
  if (!o->get_lnames().empty()) return "--" + o->get_lnames().front();
  return o->get_name(true, false);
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

bool takes_trailing(const std::vector<App*>& chain) {
  return chain.size() == 3 && chain[1]->get_name() == "toolchain" &&
         (chain[2]->get_name() == "run" || chain[2]->get_name() == "host-run");
}

TreeParse parse_once(Tree& t, const std::vector<std::string>& args) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  TreeParse r;
  try {
    t.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    r.out = help_of(selected_chain(&t.root).back());
    return r;
  } catch (const CLI::CallForAllHelp&) {
    r.out = help_of(selected_chain(&t.root).back());
    return r;
  } catch (const CLI::CallForVersion& e) {
    r.out = std::string(e.what()) + "\n";
    return r;
  } catch (const CLI::ParseError& e) {
    return usage_error(selected_chain(&t.root).back(), e.what());
  }
  r.status = -1;  // parsed
  return r;
}

TreeParse parse_with(const std::vector<std::string>& args, const std::set<std::string>& named, bool only_named) {
  // `toolchain run` and `host-run` take every word behind the first `--` as raw arguments. The
  // words before it are parsed first; any other command is parsed again with the whole line.
  auto dash = std::find(args.begin(), args.end(), std::string("--"));
  std::vector<std::string> trailing;
  auto t = std::make_unique<Tree>();
  t->build(&named, only_named);
  TreeParse r = parse_once(*t, std::vector<std::string>(args.begin(), dash));
  if (r.status != -1) return r;
  if (dash != args.end()) {
    if (takes_trailing(selected_chain(&t->root))) {
      trailing.assign(dash + 1, args.end());
    } else {
      t = std::make_unique<Tree>();
      t->build(&named, only_named);
      r = parse_once(*t, args);
      if (r.status != -1) return r;
    }
  }
  r.status = 0;
  std::vector<App*> chain = selected_chain(&t->root);
  if (takes_trailing(chain) && trailing.empty())
    return usage_error(chain.back(), "the following required argument was not provided: -- <ARGS>...");
  App* last = chain.back();
  if (last->get_name() == "help" && chain.size() > 1) {
    App* target = chain[chain.size() - 2];
    for (const std::string& w : values(last, "COMMAND")) {
      App* next = find_subcommand(target, w);
      if (!next || next->get_name() == "help") return usage_error(last, "the subcommand '" + w + "' wasn't recognized");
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
  for (App* a : chain) {
    if (a->get_name() == "app-server" && a->get_parent() == &t->root) {
      App* s = chosen_app(a);
      if (s && app_server_option_given(a))
        return usage_error(a, "the subcommand '" + s->get_name() + "' cannot be used with the options of app-server");
      if (!s && !app_given(a, "--listen"))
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
