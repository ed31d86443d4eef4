/*
 * Describes the two discovery tools to the model, answers tool_search queries from a catalog and
 * checks the shape of tool_call requests. A query is validated, then tried as an exact name, then
 * scored word by word against the postings; fuzzy matching of the documents runs only if both
 * found nothing. The hits are sorted, cut to the limit and rendered as JSON within a byte bound.
 * The code only reads the catalog, and hits point into it, so it must outlive the query.
 */
#include "dovek-runtime/tool_search/search.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <set>

#include "dovek-runtime/tool_search/index.h"
#include "execution-contracts/outcome.h"
#include "text/ascii.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_runtime::tool_search {

using dovek_execution_contracts::outcome::ToolOutcome;

namespace {

// Parameters of the BM25 ranking formula: kK1 sets how soon repeats of a word stop adding to the
// score, kB how strongly long documents are marked down.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr uint32_t kFuzzyCap = 65535;
constexpr std::string_view kNextStep =
    "Call tool_call with the selected exact name and arguments matching its parameters schema.";

struct Hit {
  const CatalogTool* tool;
  double score;
};

bool rank_before(const Hit& a, const Hit& b) {
  // A plain comparison of doubles is no total order when a NaN turns up, and sorting needs a
  // consistent one. Infinity, the score of exact names, comes first; equal scores fall back to the
  // name.
  auto c = std::strong_order(a.score, b.score);
  if (c != 0) return c > 0;
  return a.tool->name < b.tool->name;
}

// Equal scores go to the lower document number, which in a built catalog means name order.
bool score_before(const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
  auto c = std::strong_order(a.second, b.second);
  if (c != 0) return c > 0;
  return a.first < b.first;
}

double as_count(uint64_t n) { return static_cast<double>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max())); }

std::vector<std::string> words_of(std::string_view normalized_text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < normalized_text.size()) {
    size_t s = normalized_text.find_first_not_of(' ', i);
    if (s == std::string_view::npos) break;
    size_t e = normalized_text.find(' ', s);
    if (e == std::string_view::npos) e = normalized_text.size();
    out.emplace_back(normalized_text.substr(s, e - s));
    i = e;
  }
  return out;
}

std::vector<std::string> white_space_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    if (dovek_text::is_white_space(d.c)) {
      // A moved-from string has an unspecified value, so the clear that follows is what makes the
      // next word start empty.
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// A subsequence match of `word` in `doc`, ignoring case: a point per character, more for
// characters that follow the previous match or start a word. Accents are ignored too unless the
// word has some itself: "creme" finds "Crème", "crème" only "crème". None when it does not match.
std::optional<uint32_t> fuzzy_word(std::string_view word, std::string_view doc) {
  std::vector<char32_t> wanted;
  bool accented = false;
  for (size_t i = 0; i < word.size();) {
    auto d = dovek_text::decode(word, i);
    i += d.len;
    // A single accented character makes the whole word accent-sensitive; the document side below
    // then keeps its accents as well.
    accented = accented || dovek_text::strip_accents(d.c) != d.c;
    wanted.push_back(dovek_text::fold_case(d.c));
  }
  uint32_t score = 0;
  size_t at = 0;
  std::optional<size_t> previous_end;
  // Takes the earliest place for each character, which finds a match whenever there is one, though
  // not always the best-scoring one. "crt" in "create": c opens a word for 24, r follows directly
  // for 24, t comes after a gap for 16, together 64.
  for (char32_t w : wanted) {
    size_t found = std::string_view::npos;
    size_t end = 0;
    for (size_t i = at; i < doc.size();) {
      // Most documents are ASCII, which needs no decoding and no table.
      char32_t c = static_cast<unsigned char>(doc[i]);
      size_t len = 1;
      if (c < 0x80) {
        c = static_cast<char32_t>(dovek_text::ascii_lower(static_cast<char>(c)));
      } else {
        // Documents keep the case of non-ASCII letters, so É must be folded here to meet é.
        auto d = dovek_text::decode(doc, i);
        c = dovek_text::fold_case(accented ? d.c : dovek_text::strip_accents(d.c));
        len = d.len;
      }
      if (c == w) {
        found = i;
        end = i + len;
        break;
      }
      i += len;
    }
    if (found == std::string_view::npos) return std::nullopt;
    score += 16;
    if (previous_end == found) score += 8;
    if (found == 0 || doc[found - 1] == ' ') score += 8;
    previous_end = end;
    at = end;
  }
  return score;
}

// An empty result is a successful outcome with a next step, not an error, so the model is told
// plainly not to go on to tool_call.
std::string no_match() {
  return json::Value(json::Object{{"next_step", "No matching tool was found. Do not call tool_call."},
                                  {"omitted", 0},
                                  {"tools", json::Array{}}})
      .dump();
}

ToolOutcome render(const std::vector<Hit>& hits) {
  json::Array kept;
  uint64_t omitted = 0;
  for (const auto& h : hits) {
    kept.push_back(json::Object{{"description", h.tool->description},
                                {"name", h.tool->name},
                                {"parameters", h.tool->parameters},
                                {"server", h.tool->server},
                                {"source", h.tool->source}});
    // Measures the complete output with this tool included. The placeholder 10 has two digits, so
    // a final count of one or two digits cannot make the text longer than measured. A tool that
    // does not fit is dropped whole, never cut, and smaller ones after it may still get in.
    json::Value probe = json::Object{{"next_step", kNextStep}, {"omitted", 10}, {"tools", kept}};
    if (probe.dump().size() > kResultBound) {
      kept.pop_back();
      ++omitted;
    }
  }
  // Hits existed but not one schema fitted. An empty list would read like a search that found
  // nothing, so this is reported as an error.
  if (omitted > 0 && kept.empty()) {
    return ToolOutcome::error("Matching tool schemas exceed the " + std::to_string(kResultBound) +
                              "-byte discovery limit; no callable schema was returned.");
  }
  std::string text =
      json::Value(json::Object{{"next_step", kNextStep}, {"omitted", omitted}, {"tools", std::move(kept)}}).dump();
  if (text.size() <= kResultBound) return ToolOutcome::ok(std::move(text));
  return ToolOutcome::error(
      json::Value(json::Object{
                      {"error", "discovery result exceeds the " + std::to_string(kResultBound) + "-byte output limit"}})
          .dump());
}

}  // namespace

ToolDefinitionText tool_search_definition(const ToolCatalog& catalog) {
  // The limits shown to the model come from the same constants that run_query enforces, so the two
  // change together.
  json::Value params = json::Object{
      {"additionalProperties", false},
      {"properties",
       json::Object{
           {"limit",
            json::Object{
                {"default", kDefaultLimit}, {"maximum", kMaxLimit}, {"minimum", kMinLimit}, {"type", "integer"}}},
           {"query", json::Object{{"description", "What capability or operation is needed"}, {"type", "string"}}}}},
      {"required", json::Array{"query"}},
      {"type", "object"}};
  // The catalog's directory ends the description, so this text has to be made again when the
  // catalog is rebuilt.
  return {"tool_search",
          "Search available deferred tools with a short capability query. Returns exact names, server provenance, and "
          "complete input schemas for tool_call. Defaults to the best match; request more only when needed. Results "
          "are bounded to " +
              std::to_string(kResultBound) + " bytes; omitted counts schemas that did not fit." + catalog.directory,
          std::move(params)};
}

ToolDefinitionText tool_call_definition() {
  json::Value params = json::Object{
      {"additionalProperties", false},
      {"properties",
       json::Object{
           {"arguments", json::Object{{"description", "Arguments matching that tool's schema"}, {"type", "object"}}},
           {"name", json::Object{{"description", "Exact tool name copied from a current tool_search result"},
                                 {"type", "string"}}}}},
      {"required", json::Array{"name", "arguments"}},
      {"type", "object"}};
  return {"tool_call",
          "Invoke one currently available deferred tool by its exact canonical name and structured arguments matching "
          "the schema returned by tool_search. Reuse a discovered schema for subsequent calls unless the tool becomes "
          "unavailable.",
          std::move(params)};
}

ToolOutcome run_query(const ToolCatalog& catalog, const json::Value& arguments) {
  // Anything but an object gives a null `q` and leaves at the next line, so the later find of
  // "limit" is made on an object.
  const json::Value* q = arguments.is_object() ? arguments.find("query") : nullptr;
  if (!q || !q->is_string()) return ToolOutcome::error("tool_search requires a string 'query'");
  const std::string& query = q->as_string();
  // Trimming serves this test alone. The length check and the name comparison below use the query
  // as it came, outer spaces included.
  if (dovek_text::trim_white_space(query).empty()) return ToolOutcome::error("tool_search query must not be empty");
  if (query.size() > kMaxQueryBytes)
    return ToolOutcome::error("tool_search query must not exceed " + std::to_string(kMaxQueryBytes) + " bytes");

  uint64_t limit = kDefaultLimit;
  if (const json::Value* l = arguments.find("limit")) {
    if (!l->is_number()) return ToolOutcome::error("tool_search limit must be an integer");
    std::string range =
        "tool_search limit must be between " + std::to_string(kMinLimit) + " and " + std::to_string(kMaxLimit);
    if (l->type() == json::Type::U64) {
      // Taken unchecked here; the range test after the branches covers it.
      limit = l->as_u64();
    } else if (l->type() == json::Type::F64 && l->as_f64() >= kMinLimit && l->as_f64() <= kMaxLimit &&
               std::floor(l->as_f64()) == l->as_f64()) {
      // A float counts as an integer when it has no fraction, so 2.0 is taken and 2.5 refused. The
      // range was tested first, so the cast cannot overflow.
      limit = static_cast<uint64_t>(l->as_f64());
    } else {
      return ToolOutcome::error(range);
    }
    if (limit < kMinLimit || limit > kMaxLimit) return ToolOutcome::error(range);
  }
  if (catalog.tools.empty()) return ToolOutcome::ok(no_match());

  std::vector<Hit> hits;
  for (const auto& t : catalog.tools) {
    if (hits.size() >= limit) break;
    // Compared byte for byte, so case matters. The short name can belong to several servers, so
    // one query may give several hits; infinity keeps them above every word score.
    if (t.name == query || t.tool_name == query) hits.push_back({&t, std::numeric_limits<double>::infinity()});
  }
  // A query in the form of a full MCP name asks for that one tool. Offering similar tools instead
  // could lead to a call of the wrong one.
  if (query.starts_with("mcp__") && hits.empty()) return ToolOutcome::ok(no_match());
  std::set<std::string_view> named;
  for (const auto& h : hits) named.insert(h.tool->name);

  size_t n = catalog.doc_lengths.size();
  if (n > 0) {
    // Normalised like the documents, so that "Read-File" looks up "read" and "file". Removing
    // duplicates makes a repeated word count once.
    auto words = words_of(index::normalized(query));
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    double avg = catalog.average_length;
    // Written as a negation so that NaN is caught too. It also keeps an average of 0, from
    // documents without words, out of the division below.
    if (!(avg >= 1.0)) avg = 1.0;
    double docs = as_count(n);
    std::vector<double> scores(n, 0.0);
    for (const auto& w : words) {
      auto it = catalog.postings.find(w);
      if (it == catalog.postings.end()) continue;
      double df = as_count(it->second.size());
      // Rare words weigh more, and the added 1.0 keeps the logarithm above zero even for a word
      // found in every document. With 4 documents and a word in one of them, idf is ln(1 + 3.5 /
      // 1.5), about 1.20; a single occurrence in a document of average length then scores just
      // that, as the other factor is 2.2 / 2.2.
      double idf = std::log(1.0 + (docs - df + 0.5) / (df + 0.5));
      for (const auto& p : it->second) {
        // The catalog's fields are public, so a posting could name a document that is not there. A
        // built catalog has no such posting.
        if (p.document >= n) continue;
        double tf = static_cast<double>(p.count);
        double len = static_cast<double>(catalog.doc_lengths[p.document]);
        scores[p.document] += idf * (tf * (kK1 + 1)) / (tf + kK1 * ((1 - kB) + kB * len / avg));
      }
    }
    std::vector<std::pair<uint64_t, double>> best;
    for (size_t d = 0; d < n; ++d) {
      // Zero means that no query word occurs in the document, since each match adds a positive
      // amount.
      if (!(scores[d] > 0)) continue;
      best.emplace_back(d, scores[d]);
      std::stable_sort(best.begin(), best.end(), score_before);
      // Twice the limit leaves room for tools already found by exact name, which the next loop
      // drops as duplicates.
      if (best.size() > 2 * limit) best.resize(2 * limit);
    }
    for (const auto& [d, s] : best) {
      if (d >= catalog.tools.size()) continue;
      const CatalogTool& t = catalog.tools[d];
      if (named.insert(t.name).second) hits.push_back({&t, s});
    }
  }

  // The last resort, which reads every document. Each word of the query must match on its own, and
  // one miss rules the tool out.
  if (hits.empty()) {
    auto qwords = white_space_words(query);
    size_t m = std::min(catalog.tools.size(), catalog.documents.size());
    std::vector<Hit> fuzzy;
    for (size_t d = 0; d < m && !qwords.empty(); ++d) {
      uint64_t total = 0;
      bool all = true;
      for (const auto& w : qwords) {
        auto s = fuzzy_word(w, catalog.documents[d]);
        if (!s) {
          all = false;
          break;
        }
        total += *s;
      }
      if (all) fuzzy.push_back({&catalog.tools[d], static_cast<double>(std::min<uint64_t>(total, kFuzzyCap))});
    }
    std::stable_sort(fuzzy.begin(), fuzzy.end(), rank_before);
    if (fuzzy.size() > limit) fuzzy.resize(limit);
    hits = std::move(fuzzy);
  }

  // Needed because name hits and word hits were added in separate passes, and the cut must remove
  // the lowest ranks.
  std::stable_sort(hits.begin(), hits.end(), rank_before);
  if (hits.size() > limit) hits.resize(limit);
  if (hits.empty()) return ToolOutcome::ok(no_match());
  return render(hits);
}

std::optional<std::expected<ToolCallRequest, std::string>> parse_tool_call_request(std::string_view tool_name,
                                                                                   const json::Value& arguments) {
  // Nullopt means that this is some other tool's call. For tool_call itself the result is either a
  // request or the message that explains the refusal.
  if (tool_name != "tool_call") return std::nullopt;
  const json::Value* name = arguments.is_object() ? arguments.find("name") : nullptr;
  if (!name || !name->is_string()) return std::unexpected(std::string("tool_call requires a string 'name'"));
  std::string_view inner = name->as_string();
  // Refusing the two discovery tools by name keeps a tool_call from wrapping another one.
  if (inner.empty() || inner.size() > 1024 || inner == "tool_call" || inner == "tool_search") {
    return std::unexpected(std::string(
        "tool_call requires a concrete tool name from tool_search; nested discovery calls are not allowed"));
  }
  if (inner.starts_with("mcp__")) {
    std::string_view rest = inner.substr(5);
    size_t sep = rest.find("__");
    // Both parts around the first "__" must be non-empty. "mcp__docs__search" leaves
    // "docs__search" with the separator at 4 and text from 6 on; "mcp__docs__" ends at 6 and is
    // refused, as is "mcp____x" with its separator at 0. Only the shape is tested, not whether
    // such a tool exists.
    if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size())
      return std::unexpected(std::string("tool_call requires an exact MCP name shaped as 'mcp__<server>__<tool>'"));
  }
  const json::Value* inner_args = arguments.find("arguments");
  if (!inner_args) return std::unexpected(std::string("tool_call requires an 'arguments' object"));
  if (!inner_args->is_object()) return std::unexpected(std::string("tool_call 'arguments' must be an object"));
  // Built from a view and a pointer into `arguments`, so `arguments` has to outlive the request.
  return ToolCallRequest{inner, inner_args};
}

}  // namespace dovek_runtime::tool_search
