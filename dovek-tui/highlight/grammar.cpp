#include "dovek-tui/highlight/grammar.h"

#include <algorithm>
#include <set>

#include "dynlib/onig.h"
#include "text/utf8.h"

namespace dovek_tui::highlight::grammar {

struct Regex {
  const dovek_dynlib::Onig* lib = nullptr;
  OnigRegex re = nullptr;
  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    if (re != nullptr) lib->onig_free(re);
  }

  static std::unique_ptr<Regex> compile(std::string_view pattern) {
    auto lib = dovek_dynlib::onig();
    if (!lib) return nullptr;
    auto r = std::make_unique<Regex>();
    r->lib = *lib;
    OnigErrorInfo info{};
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    if ((*lib)->onig_new(&r->re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, (*lib)->utf8, (*lib)->syntax_ruby,
                         &info) != ONIG_NORMAL) {
      r->re = nullptr;
      return nullptr;
    }
    return r;
  }
};

namespace {

// A search result: the match's groups as byte ranges (-1 for a group that did not take part).
struct Match {
  std::vector<std::pair<int, int>> groups;
  int start() const { return groups[0].first; }
  int end() const { return groups[0].second; }
};

struct RegionDeleter {
  const dovek_dynlib::Onig* lib;
  void operator()(OnigRegion* r) const { lib->onig_region_free(r, 1); }
};

// Searches from `from`; nothing for no match, an error code below ONIG_MISMATCH as failure.
std::optional<Match> search(const Regex& re, std::string_view text, size_t from, bool& failed) {
  std::unique_ptr<OnigRegion, RegionDeleter> region(re.lib->onig_region_new(), RegionDeleter{re.lib});
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  int r = re.lib->onig_search(re.re, s, s + text.size(), s + from, s + text.size(), region.get(), ONIG_OPTION_NONE);
  if (r == ONIG_MISMATCH) return std::nullopt;
  if (r < 0) {
    failed = true;
    return std::nullopt;
  }
  Match m;
  for (int i = 0; i < region->num_regs; ++i) m.groups.emplace_back(region->beg[i], region->end[i]);
  return m;
}

// A back-reference in an end pattern (\1 to \9) replaced by the begin match's text, escaped.
std::string resolve_back_references(std::string_view pattern, const Match& begin, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char n = pattern[i + 1];
      if (n >= '1' && n <= '9') {
        size_t g = static_cast<size_t>(n - '0');
        if (g < begin.groups.size() && begin.groups[g].first >= 0) {
          auto [a, b] = begin.groups[g];
          for (char c : text.substr(static_cast<size_t>(a), static_cast<size_t>(b - a))) {
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  static_cast<unsigned char>(c) >= 0x80))
              out.push_back('\\');
            out.push_back(c);
          }
        }
        ++i;
        continue;
      }
      out.push_back(pattern[i]);
      out.push_back(pattern[++i]);
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

bool has_back_reference(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] >= '1' && p[i + 1] <= '9') return true;
    ++i;
  }
  return false;
}

}  // namespace

struct Rule {
  std::string name, content_name;
  std::unique_ptr<Regex> match, begin, end;
  std::string end_source;
  bool end_has_back_references = false;
  std::map<int, std::string> captures, begin_captures, end_captures;
  std::vector<Rule*> patterns;  // resolved includes
  std::vector<std::string> includes;
  std::vector<std::unique_ptr<Rule>> owned;
};

struct Grammar::State::Frame {
  const Rule* rule = nullptr;
  std::shared_ptr<Regex> end;  // with back-references resolved
  Scopes scopes;               // inside the rule: its name and content name
  Scopes end_scopes;           // of its end match: its name only
};

Grammar::State::State() = default;
Grammar::State::State(const State&) = default;
Grammar::State& Grammar::State::operator=(const State&) = default;
Grammar::State::~State() = default;

struct Grammar::Impl {
  std::string name, scope_name;
  std::vector<std::string> file_types;
  Rule root;
  std::map<std::string, std::unique_ptr<Rule>, std::less<>> repository;
  bool failed = false;

  const std::string* string_of(const plist::Value& v, std::string_view key) {
    const plist::Value* m = v.get(key);
    return m != nullptr ? m->string() : nullptr;
  }

  std::map<int, std::string> captures_of(const plist::Value& v, std::string_view key) {
    std::map<int, std::string> out;
    const plist::Value* c = v.get(key);
    if (c == nullptr || c->dict() == nullptr) return out;
    for (const auto& [k, item] : *c->dict()) {
      int n = 0;
      bool number = !k.empty();
      for (char d : k) number = number && d >= '0' && d <= '9', n = n * 10 + (d - '0');
      if (!number || n > 99) continue;
      if (const std::string* s = string_of(item, "name")) out[n] = *s;
    }
    return out;
  }

  std::unique_ptr<Regex> compile(const std::string* source) {
    if (source == nullptr) return nullptr;
    auto r = Regex::compile(*source);
    if (!r) failed = true;
    return r;
  }

  void read_rule(Rule& rule, const plist::Value& v) {
    if (const std::string* s = string_of(v, "name")) rule.name = *s;
    if (const std::string* s = string_of(v, "contentName")) rule.content_name = *s;
    if (const std::string* inc = string_of(v, "include")) rule.includes.push_back(*inc);
    rule.match = compile(string_of(v, "match"));
    rule.begin = compile(string_of(v, "begin"));
    if (const std::string* e = string_of(v, "end")) {
      rule.end_source = *e;
      rule.end_has_back_references = has_back_reference(*e);
      if (!rule.end_has_back_references) rule.end = compile(e);
    }
    rule.captures = captures_of(v, "captures");
    rule.begin_captures = captures_of(v, "beginCaptures");
    rule.end_captures = captures_of(v, "endCaptures");
    if (rule.begin && rule.begin_captures.empty()) rule.begin_captures = rule.captures;
    if (rule.begin && rule.end_captures.empty()) rule.end_captures = rule.captures;
    if (const plist::Value* p = v.get("patterns"); p != nullptr && p->array() != nullptr) {
      for (const auto& item : *p->array()) {
        auto child = std::make_unique<Rule>();
        read_rule(*child, item);
        rule.patterns.push_back(child.get());
        rule.owned.push_back(std::move(child));
      }
    }
  }

  // The rules that can match in the context of `rule`, include rules and pattern-only rules
  // expanded, in order.
  void expand(const Rule& rule, std::vector<const Rule*>& out, std::set<const Rule*>& seen) const {
    for (const Rule* p : rule.patterns) expand_one(*p, out, seen);
  }
  void expand_one(const Rule& r, std::vector<const Rule*>& out, std::set<const Rule*>& seen) const {
    if (!r.includes.empty()) {
      for (const auto& inc : r.includes) {
        const Rule* target = nullptr;
        if (inc == "$self" || inc == "$base") target = &root;
        if (inc.starts_with("#"))
          if (auto it = repository.find(std::string_view(inc).substr(1)); it != repository.end())
            target = it->second.get();
        if (target == nullptr || !seen.insert(target).second) continue;
        if (target->match || target->begin) out.push_back(target);
        else expand(*target, out, seen);
      }
      return;
    }
    if (r.match || r.begin) {
      out.push_back(&r);
      return;
    }
    if (!seen.insert(&r).second) return;
    expand(r, out, seen);
  }

  // The candidates of each context, computed once.
  mutable std::map<const Rule*, std::vector<const Rule*>> candidates_cache;
  const std::vector<const Rule*>& candidates(const Rule& ctx) const {
    auto it = candidates_cache.find(&ctx);
    if (it != candidates_cache.end()) return it->second;
    std::vector<const Rule*> out;
    std::set<const Rule*> seen;
    expand(ctx, out, seen);
    return candidates_cache.emplace(&ctx, std::move(out)).first->second;
  }
};

Grammar::Grammar() : impl_(std::make_unique<Impl>()) {}
Grammar::Grammar(Grammar&&) noexcept = default;
Grammar& Grammar::operator=(Grammar&&) noexcept = default;
Grammar::~Grammar() = default;

const std::string& Grammar::name() const { return impl_->name; }
const std::vector<std::string>& Grammar::file_types() const { return impl_->file_types; }

std::optional<Grammar> Grammar::from_plist(const plist::Value& value) {
  if (value.dict() == nullptr || !dovek_dynlib::onig()) return std::nullopt;
  Grammar g;
  Impl& im = *g.impl_;
  if (const std::string* s = im.string_of(value, "name")) im.name = *s;
  if (const std::string* s = im.string_of(value, "scopeName")) im.scope_name = *s;
  if (const plist::Value* ft = value.get("fileTypes"); ft != nullptr && ft->array() != nullptr)
    for (const auto& t : *ft->array())
      if (t.string() != nullptr) im.file_types.push_back(*t.string());
  if (const plist::Value* repo = value.get("repository"); repo != nullptr && repo->dict() != nullptr) {
    for (const auto& [key, item] : *repo->dict()) {
      auto rule = std::make_unique<Rule>();
      im.read_rule(*rule, item);
      im.repository.emplace(key, std::move(rule));
    }
  }
  plist::Value root_only{plist::Dict{}};
  if (const plist::Value* p = value.get("patterns")) std::get<plist::Dict>(root_only.v).emplace("patterns", *p);
  im.read_rule(im.root, root_only);
  if (im.failed || im.scope_name.empty()) return std::nullopt;
  // Candidate lists are filled up front: a grammar is shared by every highlighting thread.
  std::vector<const Rule*> contexts{&im.root};
  std::set<const Rule*> visited;
  while (!contexts.empty()) {
    const Rule* ctx = contexts.back();
    contexts.pop_back();
    if (!visited.insert(ctx).second) continue;
    for (const Rule* r : im.candidates(*ctx))
      if (r->begin) contexts.push_back(r);
  }
  return g;
}

namespace {

// Tokens for a match: the range under `base` plus the rule's name, split by the named capture
// groups (a group's scope covers its range; later groups nest in earlier ones).
void emit_match(std::vector<Grammar::Token>& out, const Match& m, const Scopes& base,
                const std::map<int, std::string>& captures, size_t line_len) {
  const size_t start = static_cast<size_t>(m.start()), end = std::min(static_cast<size_t>(m.end()), line_len);
  if (start >= end) return;
  std::vector<size_t> cuts{start, end};
  for (const auto& [g, _] : captures) {
    if (static_cast<size_t>(g) >= m.groups.size() || m.groups[g].first < 0) continue;
    cuts.push_back(std::clamp<size_t>(static_cast<size_t>(m.groups[g].first), start, end));
    cuts.push_back(std::clamp<size_t>(static_cast<size_t>(m.groups[g].second), start, end));
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Grammar::Token t{.start = cuts[i], .end = cuts[i + 1], .scopes = base};
    for (const auto& [g, name] : captures) {
      if (static_cast<size_t>(g) >= m.groups.size() || m.groups[g].first < 0) continue;
      if (static_cast<size_t>(m.groups[g].first) <= t.start && static_cast<size_t>(m.groups[g].second) >= t.end)
        t.scopes = push_scope(std::move(t.scopes), name);
    }
    out.push_back(std::move(t));
  }
}

void emit_plain(std::vector<Grammar::Token>& out, size_t start, size_t end, const Scopes& scopes) {
  if (start < end) out.push_back(Grammar::Token{.start = start, .end = end, .scopes = scopes});
}

}  // namespace

std::optional<std::vector<Grammar::Token>> Grammar::tokenize_line(std::string_view line, State& state) const {
  const Impl& im = *impl_;
  // Grammars are written for lines that end with their line feed.
  std::string text(line);
  text.push_back('\n');
  const size_t len = line.size();
  std::vector<Token> out;
  size_t pos = 0;
  size_t zero_width_pushes = 0;
  bool failed = false;
  const Scopes root_scopes = push_scope(nullptr, im.scope_name);
  struct Memo {
    bool searched = false;
    std::optional<Match> match{};
  };
  std::map<const Rule*, std::vector<Memo>> memos;
  // The same for the end of the rule the walk is in: inside a rule that does not end on this line
  // its end is searched for once, not again after every token within it. Each end is held here
  // so that no later one takes its address meanwhile.
  std::map<const Regex*, std::pair<std::shared_ptr<Regex>, Memo>> end_memos;
  while (pos <= len) {
    const State::Frame* top = state.stack_.empty() ? nullptr : &state.stack_.back();
    const Rule& ctx = top != nullptr ? *top->rule : im.root;
    const Scopes& scopes = top != nullptr ? top->scopes : root_scopes;

    std::optional<Match> best;
    const Rule* best_rule = nullptr;
    if (top != nullptr && top->end) {
      auto& [held, known] = end_memos[top->end.get()];
      if (!known.searched || (known.match && known.match->start() < static_cast<int>(pos))) {
        held = top->end;
        known.match = search(*top->end, text, pos, failed);
        known.searched = true;
      }
      best = known.match;
    }
    const auto& candidates = im.candidates(ctx);
    // What a context's expressions found ahead stays true wherever the walk went meanwhile.
    std::vector<Memo>& memo = memos[&ctx];
    if (memo.size() != candidates.size()) memo.assign(candidates.size(), Memo{});
    for (size_t c = 0; c < candidates.size(); ++c) {
      const Rule* r = candidates[c];
      // A match found from an earlier position still is the first one from here when it starts
      // at or after here; no match from an earlier position means none from here either.
      Memo& known = memo[c];
      if (!known.searched || (known.match && known.match->start() < static_cast<int>(pos))) {
        const Regex* re = r->match ? r->match.get() : r->begin.get();
        known.match = search(*re, text, pos, failed);
        known.searched = true;
        if (failed) return std::nullopt;
      }
      const auto& m = known.match;
      if (m && (!best || m->start() < best->start())) {
        best = *m;
        best_rule = r;
        if (best->start() == static_cast<int>(pos)) break;
      }
    }
    if (failed) return std::nullopt;
    if (!best || static_cast<size_t>(best->start()) >= len) {
      emit_plain(out, pos, len, scopes);
      // A rule that ends at the line feed closes here (a line comment, say).
      if (best && best_rule == nullptr && static_cast<size_t>(best->start()) == len) state.stack_.pop_back();
      break;
    }
    const size_t mstart = static_cast<size_t>(best->start()), mend = static_cast<size_t>(best->end());
    emit_plain(out, pos, mstart, scopes);
    if (best_rule == nullptr) {
      emit_match(out, *best, top->end_scopes, top->rule->end_captures, len);
      state.stack_.pop_back();
    } else if (best_rule->match) {
      Scopes s = best_rule->name.empty() ? scopes : push_scope(scopes, best_rule->name);
      emit_match(out, *best, s, best_rule->captures, len);
    } else {
      State::Frame f;
      f.rule = best_rule;
      f.end_scopes = best_rule->name.empty() ? scopes : push_scope(scopes, best_rule->name);
      f.scopes = best_rule->content_name.empty() ? f.end_scopes : push_scope(f.end_scopes, best_rule->content_name);
      if (best_rule->end_has_back_references) {
        f.end = Regex::compile(resolve_back_references(best_rule->end_source, *best, text));
        if (!f.end) return std::nullopt;
      } else if (best_rule->end) {
        // Shared, not owned: the rule keeps its compiled end for the grammar's life.
        f.end = std::shared_ptr<Regex>(std::shared_ptr<Regex>{}, best_rule->end.get());
      }
      emit_match(out, *best, f.end_scopes, best_rule->begin_captures, len);
      state.stack_.push_back(std::move(f));
    }
    if (mend > pos) {
      pos = mend;
      zero_width_pushes = 0;
    } else if (best_rule == nullptr) {
      continue;  // an empty end closed its rule: the rule outside goes on from here
    } else if (best_rule && best_rule->begin && ++zero_width_pushes < 8) {
      continue;  // an empty begin opens its rule; its patterns go on from here
    } else {
      // An empty match that changes nothing: the next character is plain text.
      size_t next = dovek_text::ceil_char_boundary(line, pos + 1);
      if (pos >= len) break;
      emit_plain(out, pos, next, state.stack_.empty() ? root_scopes : state.stack_.back().scopes);
      pos = next;
      zero_width_pushes = 0;
    }
  }
  return out;
}

}  // namespace dovek_tui::highlight::grammar
