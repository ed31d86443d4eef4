/*
 * Turns a tool's input schema into a self-contained object schema with a reduced set of keywords.
 * normalize_input_schema first replaces each reachable "$ref" by a copy of its target, then strips
 * and repairs keywords, and last forces the top level to be an object. That order matters, since
 * stripping removes "$defs" and "$ref" themselves. Inlining reads its targets from an unchanged
 * copy of the schema and is bounded by depth, by a stack of open references and by a RefBudget.
 */
#include "dovek-mcp/schema.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dovek_mcp::schema {

namespace json = dovek_formats::json;

namespace {

// Counts nesting and followed references alike. Anything deeper is left as it is, and a "$ref"
// there is later dropped by sanitize_schema.
constexpr uint32_t kMaxDepth = 64;

// Keywords erased from each schema object. The size must follow the list: one too small does not
// compile, one too large leaves empty names at the end.
constexpr std::array<std::string_view, 42> kRemoved = {"$anchor",
                                                       "$comment",
                                                       "$defs",
                                                       "$id",
                                                       "$ref",
                                                       "$schema",
                                                       "contains",
                                                       "default",
                                                       "dependencies",
                                                       "dependentRequired",
                                                       "dependentSchemas",
                                                       "deprecated",
                                                       "definitions",
                                                       "else",
                                                       "examples",
                                                       "exclusiveMaximum",
                                                       "exclusiveMinimum",
                                                       "format",
                                                       "if",
                                                       "maxContains",
                                                       "maxItems",
                                                       "maxLength",
                                                       "maxProperties",
                                                       "maximum",
                                                       "minContains",
                                                       "minItems",
                                                       "minLength",
                                                       "minProperties",
                                                       "minimum",
                                                       "multipleOf",
                                                       "not",
                                                       "pattern",
                                                       "patternProperties",
                                                       "prefixItems",
                                                       "propertyNames",
                                                       "readOnly",
                                                       "then",
                                                       "title",
                                                       "unevaluatedItems",
                                                       "unevaluatedProperties",
                                                       "uniqueItems",
                                                       "writeOnly"};

// Bounds how much one normalization may copy, so that references to references cannot blow a small
// schema up. One budget serves the whole run.
struct RefBudget {
  static constexpr uint64_t kNodes = 20000;
  // How many references may still be inlined; refused ones are not charged.
  uint64_t schemas = 1000;
  uint64_t nodes = kNodes;

  // Counts nodes, stopping once the count exceeds `limit`.
  static uint64_t count(const json::Value& v, uint64_t limit, uint64_t acc = 0) {
    ++acc;
    if (acc > limit) return acc;
    if (v.is_array()) {
      for (const auto& e : v.as_array()) {
        acc = count(e, limit, acc);
        if (acc > limit) return acc;
      }
    } else if (v.is_object()) {
      for (const auto& [k, e] : v.as_object()) {
        // The key counts as a node of its own, so {"type":"string"} is 3: the object, the key and
        // the value.
        ++acc;
        acc = count(e, limit, acc);
        if (acc > limit) return acc;
      }
    }
    return acc;
  }

  // Targets live in the unchanged root, so each is counted once: a schema that names one large
  // target many times costs its size once, not once per reference. The count is capped at the
  // first budget, which the budget left never exceeds.
  std::unordered_map<const json::Value*, uint64_t> counted;

  // Charges one inlining of `target`, or returns false and charges nothing. The size is computed
  // once per target but paid on each use: with 20000 nodes left, a target of 15000 passes once and
  // is refused the second time, when 5000 remain.
  bool consume(const json::Value& target) {
    if (schemas == 0) return false;
    auto [it, fresh] = counted.try_emplace(&target, 0);
    // The limit lies above the full budget, so a count that was cut short is still too large to be
    // accepted.
    if (fresh) it->second = count(target, kNodes + 1);
    uint64_t n = it->second;
    if (n > nodes) return false;
    --schemas;
    nodes -= n;
    return true;
  }
};

// Calls `f` on every value in a subschema position of `obj`.
template <class Obj, class F>
void for_each_subschema(Obj& obj, F&& f) {
  // These are the positions sanitize_schema keeps, so references under removed keywords such as
  // "not" are not followed. Values of "properties" and of the combiners are passed on whatever
  // their type, so `f` must cope with non-objects.
  if (auto it = obj.find("properties"); it != obj.end() && it->second.is_object())
    for (auto& [k, v] : it->second.as_object()) f(v);
  for (std::string_view key : {"items", "additionalProperties"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->second.is_object()) f(it->second);
    else if (it->second.is_array())
      for (auto& e : it->second.as_array())
        if (e.is_object()) f(e);
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    auto it = obj.find(key);
    if (it != obj.end() && it->second.is_array())
      for (auto& e : it->second.as_array()) f(e);
  }
}

// Lets a schema without references skip the copy of the root. Only a string "$ref" counts, and a
// property that merely has that name does not, as the "properties" map is not itself read as a
// schema.
bool needs_ref_inlining(const json::Value& v) {
  if (!v.is_object()) return false;
  const auto& obj = v.as_object();
  if (auto r = obj.find("$ref"); r != obj.end() && r->second.is_string()) return true;
  bool yes = false;
  for_each_subschema(obj, [&](const json::Value& s) { yes = yes || needs_ref_inlining(s); });
  return yes;
}

// Takes one optional leading "+", so "+2" is 2; an empty text, a lone "+", "-1" and a number
// beyond 64 bits all fail.
bool parse_index(std::string_view s, uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Every "~{code}" of the text as `to`, in one pass.
std::string replace_escape(std::string_view text, char code, char to) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A "~" at the very end or before another character is copied unchanged.
    if (text[i] == '~' && i + 1 < text.size() && text[i + 1] == code) {
      out += to;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One pointer step: every "~1" becomes "/", then every "~0" becomes "~", each in one pass over
// the text so that a "~" produced by the replacement is never read again ("~01" is "~1").
std::string unescape_step(std::string_view raw) { return replace_escape(replace_escape(raw, '1', '/'), '0', '~'); }

// `ref` must start with "#/", as the first two characters are cut off unchecked. "#/$defs/A" walks
// "$defs", then "A". The result points into `root`; null means that a step led nowhere.
const json::Value* resolve_pointer(const json::Value& root, std::string_view ref) {
  std::string_view rest = ref.substr(2);
  const json::Value* cur = &root;
  while (true) {
    size_t slash = rest.find('/');
    std::string step = unescape_step(rest.substr(0, slash));
    if (cur->is_object()) {
      cur = cur->find(step);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      uint64_t idx = 0;
      if (!parse_index(step, idx) || idx >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[idx];
    } else {
      return nullptr;
    }
    // No slash was left, so this was the last step.
    if (slash == std::string_view::npos) return cur;
    rest.remove_prefix(slash + 1);
  }
}

// Replaces references in `v` in place. `root` must be a separate, unchanged copy, because targets
// are read from it while `v` is being rewritten; `stack` holds the references currently being
// expanded.
void inline_refs(json::Value& v, const json::Value& root, std::vector<std::string>& stack, uint32_t depth,
                 RefBudget& budget) {
  if (depth > kMaxDepth || !v.is_object() || v.as_object().empty()) return;
  auto& obj = v.as_object();
  if (auto r = obj.find("$ref"); r != obj.end() && r->second.is_string()) {
    std::string ref = r->second.as_string();
    // An empty schema, which accepts anything, stands in when the reference is not local, has no
    // target, is already open or exceeds the budget.
    json::Value replacement = json::Value(json::Object{});
    // The stack ends cycles: if A has a property that refers to "#/$defs/A", the first use is
    // expanded and the one inside it becomes {}.
    if (ref.starts_with("#/") && std::find(stack.begin(), stack.end(), ref) == stack.end()) {
      const json::Value* target = resolve_pointer(root, ref);
      if (target && budget.consume(*target)) {
        replacement = *target;
        stack.push_back(ref);
        inline_refs(replacement, root, stack, depth + 1, budget);
        // Closed again, so a sibling may inline the same target.
        stack.pop_back();
      }
    }
    // The whole object is replaced, so keywords beside "$ref" are lost. `obj` and `r` are invalid
    // from here on, hence the return.
    v = std::move(replacement);
    return;
  }
  for_each_subschema(obj, [&](json::Value& s) { inline_refs(s, root, stack, depth + 1, budget); });
}

bool type_has(const json::Object& obj, std::string_view name) {
  auto t = obj.find("type");
  if (t == obj.end()) return false;
  if (t->second.is_string()) return t->second.as_string() == name;
  if (t->second.is_array())
    for (const auto& e : t->second.as_array())
      if (e.is_string() && e.as_string() == name) return true;
  return false;
}

// Works in place and from the outside in. Only keywords of the schema object are erased: a
// property called "title" survives, since the names inside "properties" are not treated as
// keywords.
void sanitize_schema(json::Object& obj) {
  for (auto key : kRemoved)
    if (auto it = obj.find(key); it != obj.end()) obj.erase(it);
  if (auto it = obj.find("properties"); it != obj.end() && it->second.is_object())
    for (auto& [k, v] : it->second.as_object())
      if (v.is_object()) sanitize_schema(v.as_object());
  for (std::string_view key : {"items", "additionalProperties"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->second.is_object()) sanitize_schema(it->second.as_object());
    else if (it->second.is_array()) {
      for (auto& e : it->second.as_array())
        if (e.is_object()) sanitize_schema(e.as_object());
    } else if (!it->second.is_bool()) {
      obj.erase(it);
    }
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->second.is_array()) {
      for (auto& e : it->second.as_array())
        if (e.is_object()) sanitize_schema(e.as_object());
    } else {
      obj.erase(it);
    }
  }
  if (auto t = obj.find("type"); t != obj.end() && t->second.is_array()) {
    auto& arr = t->second.as_array();
    // ["object", 5] becomes ["object"].
    std::erase_if(arr, [](const json::Value& e) { return !e.is_string(); });
  }
  // Existing entries are kept; only missing ones are added. A type list counts as well, so
  // ["array","null"] without "items" gets an empty one.
  if (type_has(obj, "object") || obj.contains("properties") || obj.contains("additionalProperties"))
    obj.try_emplace("properties", json::Object{});
  if (type_has(obj, "array")) obj.try_emplace("items", json::Object{});
}

}  // namespace

json::Value normalize_input_schema(json::Object input) {
  json::Value value(std::move(input));
  if (needs_ref_inlining(value)) {
    // Must be a copy: pointers into it serve as targets and as keys of the budget's counts, and
    // `value` changes underneath.
    json::Value root = value;
    RefBudget budget;
    std::vector<std::string> stack;
    inline_refs(value, root, stack, /*depth=*/0, budget);
  }
  // Possible when the top level was itself a reference to something else, such as a boolean
  // schema.
  if (!value.is_object()) return json::Value(json::Object{{"properties", json::Object{}}, {"type", "object"}});
  auto& obj = value.as_object();
  sanitize_schema(obj);
  // Overwrites whatever was there, so ["object","null"] ends up as "object".
  obj["type"] = json::Value("object");
  // Needed for input such as {}, where sanitize_schema saw no sign of an object and added nothing.
  obj.try_emplace("properties", json::Object{});
  return value;
}

}  // namespace dovek_mcp::schema
