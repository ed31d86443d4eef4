/*
 * Checks the manifest reader, the validation rules, the relative path rule and the error texts.
 * Most manifest cases build a small valid document with doc, change one thing in it and compare
 * the result of outcome, which folds success, a JSON error or a validation text into one string. A
 * table row therefore fails for the one rule it breaks, provided the rest of its document stays
 * valid. Tests that need the parsed values or the position of an error call Manifest::parse
 * themselves.
 */
#include "velmora-plugins/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora-plugins/validation.h"

namespace velmora_plugins::manifest {
namespace {

// A valid manifest with `extra` members spliced in before the closing brace, `components` as
// given, and the base members named in `replace` given those values instead.
std::string doc(std::string_view extra = "",
                std::string_view components = R"([{"kind":"skill","id":"review","path":"skills/review",)"
                                              R"("description":"Reviews"}])",
                std::vector<std::pair<std::string, std::string>> replace = {}) {
  // The base members form a complete valid manifest. They are kept in a vector, so they are
  // written in this order each time.
  std::vector<std::pair<std::string, std::string>> members = {
      {"schema_version", "1"},       {"id", R"("acme/review-kit")"},
      {"version", R"("1.0")"},       {"display_name", R"("Review Kit")"},
      {"description", R"("Tools")"}, {"components", std::string(components)}};
  // A replacement changes the value where the member stands. A key that is not among the base
  // members has no effect here, so optional members such as icon go through extra, and so does a
  // deliberately repeated key.
  for (auto& [key, value] : members)
    for (const auto& [k, v] : replace)
      if (k == key) value = v;
  std::string out = "{";
  // The size is 1 while only the opening brace is written, which is how the first member goes
  // without a comma. Text in extra must bring its own leading comma.
  for (const auto& [key, value] : members) out += (out.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
  return out + std::string(extra) + "}";
}

// "ok", "json" (a Json error, whatever its position) or the error's text.
std::string outcome(std::string_view bytes) {
  auto m = Manifest::parse(bytes);
  if (m) return "ok";
  // Positions are dropped so that the tables need not follow every column; the tests on positions
  // look at line and column directly.
  if (m.error().kind() == error::Error::Kind::Json) return "json";
  return m.error().to_string();
}

// Replaces the value of one base member. The components are spelled out again only because replace
// is the third parameter of doc. json_value is raw JSON, so a string must come with its quotes.
std::string with_field(std::string key, std::string json_value) {
  return doc("", R"([{"kind":"skill","id":"review","path":"skills/review","description":"Reviews"}])",
             {{std::move(key), std::move(json_value)}});
}

std::string json_str(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Repeats a whole unit, which may be several bytes long, so limits can be tried with multi-byte
// characters.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Gives the skills the ids s0, s1 and so on. The ids stay distinct, so a refusal can only come
// from the paths.
std::string skills(std::initializer_list<std::string_view> paths) {
  std::string out = "[";
  int n = 0;
  for (std::string_view p : paths) {
    if (n) out += ",";
    out += R"({"kind":"skill","id":"s)" + std::to_string(n++) + R"(","path":")" + std::string(p) +
           R"(","description":"D"})";
  }
  return out + "]";
}

// The url is pasted in without escaping, so a backslash meant for the address must already be
// doubled in the JSON text.
std::string remote(std::string_view url) {
  return R"([{"kind":"remote_mcp","id":"r","url":")" + std::string(url) + R"("}])";
}

// Covers the object form with all three kinds of component. The second one has its kind last, and
// the leading space of the version must survive.
TEST(ManifestTest, ReadsTheDocumentedForm) {
  auto m = Manifest::parse(R"(
    {"schema_version": 1, "id": "acme/review-kit", "version": " 2.0", "display_name": "Review Kit",
     "description": "Review tools", "author": "Acme", "license": null,
     "components": [
       {"kind": "skill", "id": "review", "path": "skills/review", "description": "Reviews code"},
       {"id": "tracker", "service_id": "issue-tracker", "kind": "managed_connector"},
       {"kind": "remote_mcp", "id": "docs", "url": "https://mcp.example.com/v1"}],
     "commands": ["ship"]}
  )");
  // The assertion ends the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->version, " 2.0");
  EXPECT_EQ(m->author, "Acme");
  // A null license and a missing icon both read as no value.
  EXPECT_FALSE(m->license);
  EXPECT_FALSE(m->icon);
  ASSERT_EQ(m->components.size(), 3u);
  // The accessor returns null when the component is of another kind, hence the assertion before it
  // is used.
  const Skill* skill = m->components[0].skill();
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->path, "skills/review");
  EXPECT_FALSE(skill->requires_workspace);
  ASSERT_TRUE(m->components[1].managed_connector());
  EXPECT_EQ(m->components[1].managed_connector()->service_id, "issue-tracker");
  EXPECT_EQ(m->components[2].id().as_str(), "docs");
  EXPECT_EQ(m->commands, std::vector<std::string>{"ship"});
}

// The ninth value is the list of components, and the tenth, commands, is left out and reads as
// empty. Inside a component the kind comes first, and a skill may end with its requires_workspace
// value.
TEST(ManifestTest, ArrayFormsListValuesByPosition) {
  auto m = Manifest::parse(R"([1,"acme/kit","1","Kit","D",null,"MIT",null,)"
                           R"([["skill","a","skills/a","A",true],["managed_connector","c","svc"]]])");
  ASSERT_TRUE(m) << m.error().debug();
  EXPECT_EQ(m->license, "MIT");
  EXPECT_TRUE(m->components[0].skill()->requires_workspace);
  EXPECT_TRUE(m->commands.empty());
  // The optional strings hold their places; only the trailing commands may be left out.
  EXPECT_EQ(outcome(R"([1,"acme/kit","1","Kit","D",[["skill","a","skills/a","A"]]])"), "json");
  // Eleven values are one more than the manifest has fields, so the surplus 1 is refused.
  EXPECT_EQ(outcome(R"([1,"acme/kit","1","Kit","D",null,null,null,[["skill","a","skills/a","A"]],[],1])"), "json");
}

TEST(ManifestTest, StrictReadingTable) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // Left without its closing brace, so that a case can append one more member before closing it.
  const std::string skill = R"({"kind":"skill","id":"a","path":"skills/a","description":"A")";
  // Separates what the reader refuses from what validation refuses. 4294967296 does not fit in 32
  // bits and is a JSON error, while 4294967295 fits and fails only because it is not version 1. An
  // optional string may be null, but commands and requires_workspace may not, though both can be
  // left out. In the last row the base document already has a version, so the second one is
  // refused as a repeated key before its NUL could matter to validation.
  const Case cases[] = {
      {"", "json"},
      {" \n\t", "json"},
      {doc() + "\n", "ok"},
      {"\xef\xbb\xbf" + doc(), "json"},  // a byte-order mark is not white space
      {doc() + " {}", "json"},
      {doc() + ",", "json"},
      {doc(R"(,"homepage":"x")"), "json"},
      {doc(R"(,"id":"acme/other")"), "json"},
      {doc("", "[" + skill + R"(,"name":"x"}])"), "json"},
      {doc("", R"([{"id":"a","path":"skills/a","description":"A"}])"), "json"},
      {doc("", "[" + skill + R"(,"kind":"skill"}])"), "json"},
      {doc("", R"([{"kind":"plugin","id":"a"}])"), "json"},
      {doc("", R"([{"kind":0,"id":"a","path":"skills/a","description":"A"}])"), "json"},
      {doc("", R"([{"id":"a","path":"skills/a","description":"A","kind":"skill"}])"), "ok"},
      {doc("", "[" + skill + R"(,"requires_workspace":null}])"), "json"},
      {doc("", "[" + skill + R"(,"requires_workspace":true}])"), "ok"},
      {with_field("schema_version", "1.0"), "json"},
      {with_field("schema_version", "1e0"), "json"},
      {with_field("schema_version", R"("1")"), "json"},
      {with_field("schema_version", "-1"), "json"},
      {with_field("schema_version", "4294967296"), "json"},
      {with_field("schema_version", "4294967295"),
       "invalid plugin field `schema_version`: only version 1 is supported"},
      {with_field("schema_version", "2"), "invalid plugin field `schema_version`: only version 1 is supported"},
      {doc(R"(,"icon":null)"), "ok"},
      {doc(R"(,"commands":null)"), "json"},
      {doc(R"(,"author":1)"), "json"},
      {doc(R"(,"author":"\ud800")"), "json"},  // a lone surrogate escape
      {doc(",\"author\":\"\xff\""), "json"},   // not UTF-8
      {doc("", "[]"), "invalid plugin field `components`: expected 1 to 256 components"},
      {doc(R"(,"version":"\u0000")"), "json"},  // a repeated key
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes), c.want) << c.bytes;
}

TEST(ManifestTest, JsonErrorsKeepOnlyThePosition) {
  auto m = Manifest::parse("{\n  \"schema_version\": 1,\n  \"bogus\": 2}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), error::Error::Kind::Json);
  // The unknown key stands after two line feeds, and lines count from 1.
  EXPECT_EQ(m.error().line(), 3u);
  EXPECT_EQ(m.error().to_string(), "invalid plugin JSON at line 3, column " + std::to_string(m.error().column()));
  EXPECT_GT(m.error().column(), 0u);
}

// A component is read buffered, since its kind may come last; a fault in it still has the position
// of its line, never line 0.
TEST(ManifestTest, ComponentFaultsKeepTheirLine) {
  const std::string skill = R"("kind":"skill","id":"a","path":"skills/a","description":"A")";
  // In order: an unknown key, a number where a boolean belongs, a key of another kind of
  // component, and an array with one value too many.
  const std::string faults[] = {
      "{" + skill + R"(,"name":"x"})",
      "{" + skill + R"(,"requires_workspace":0})",
      R"({"kind":"managed_connector","id":"c","url":"https://x"})",
      R"(["skill","a","skills/a","A",true,1])",
  };
  for (const std::string& component : faults) {
    const std::string bytes =
        "{\"schema_version\":1,\"id\":\"acme/kit\",\"version\":\"1\",\n\"display_name\":\"Kit\","
        "\"description\":\"D\",\"components\":[\n" +
        component + "]\n}";
    auto m = Manifest::parse(bytes);
    ASSERT_FALSE(m) << component;
    ASSERT_EQ(m.error().kind(), error::Error::Kind::Json) << component;
    EXPECT_EQ(m.error().line(), 3u) << component;
    EXPECT_GT(m.error().column(), 0u) << component;
  }
}

TEST(ManifestTest, SizeCapComesBeforeReading) {
  std::string exact = doc();
  // Trailing spaces are legal JSON white space, so the document can be padded to exactly the cap
  // and still be valid.
  exact.append(262'144 - exact.size(), ' ');
  EXPECT_EQ(outcome(exact), "ok");
  EXPECT_EQ(outcome(exact + " "), "invalid plugin field `manifest`: exceeds 256 KiB");
  // This text is no valid JSON either. Getting the size error rather than a JSON error proves that
  // the cap is checked before the reader runs.
  EXPECT_EQ(outcome(std::string(262'145, '{')), "invalid plugin field `manifest`: exceeds 256 KiB");
}

TEST(ManifestTest, DeepNestingIsAJsonError) {
  // The 200,000 brackets stay under the cap of 262,144 bytes, so the document does reach the
  // reader, which must answer with an error and not exhaust the stack.
  std::string deep = doc(R"(,"author":)" + std::string(100'000, '[') + std::string(100'000, ']'));
  EXPECT_EQ(outcome(deep), "json");
}

TEST(ManifestTest, OrderedComponentsSortByIdBytes) {
  // The ids come as b, a-2, a, the reverse of the expected order, and a is a proper prefix of a-2.
  auto m = Manifest::parse(doc("", R"([{"kind":"managed_connector","id":"b","service_id":"s"},)"
                                   R"({"kind":"skill","id":"a-2","path":"x","description":"X"},)"
                                   R"({"kind":"skill","id":"a","path":"y","description":"Y"}])"));
  ASSERT_TRUE(m) << m.error().debug();
  std::vector<std::string> ids;
  for (const Component* c : m->ordered_components()) ids.push_back(c->id().as_str());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a-2", "b"}));
}

TEST(ManifestTest, ValidationTable) {
  // These texts are shared by several rows below. The full text is compared, so a changed message
  // or field name fails here too.
  const std::string slug = "invalid plugin field `id`: expected lowercase alphanumeric/hyphen slug, 1 to 64 bytes";
  const std::string text = ": empty, too long, or contains NUL";
  const std::string overlap =
      "invalid plugin field `components.path`: duplicate, aliased, or overlapping skill directory";
  const std::string url =
      "invalid plugin field `components.url`: expected HTTPS URL without credentials, query, or "
      "fragment";
  // 300 is over the limit of 256 for components and for commands. The row that uses both lists
  // must report the components, which fixes the order of the two checks.
  std::string many_components = "[";
  for (int i = 0; i < 300; ++i)
    many_components += (i ? "," : "") + std::string(R"({"kind":"managed_connector","id":"c)") + std::to_string(i) +
                       R"(","service_id":"s"})";
  many_components += "]";
  std::string many_commands = "[";
  // The names m0, m1 and so on are valid, distinct and different from the id review, so the count
  // is the only rule broken.
  for (int i = 0; i < 300; ++i) many_commands += (i ? "," : "") + json_str("m" + std::to_string(i));
  many_commands += "]";
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {with_field("id", json_str("acme")), "invalid plugin field `id`: expected publisher/name"},
      {with_field("id", json_str("/kit")), slug},
      {with_field("id", json_str("acme/tools/x")), slug},
      {with_field("id", json_str("Acme/kit")), slug},
      {with_field("id", json_str("-acme/kit")), slug},
      {with_field("id", json_str("acme/kit-")), slug},
      {with_field("id", json_str("acme/" + std::string(65, 'k'))), slug},
      {with_field("id", json_str("acme/" + std::string(64, 'k'))), "ok"},
      {with_field("id", json_str("acme/a--b")), "ok"},
      {with_field("version", json_str("   ")), "invalid plugin field `version`" + text},
      {with_field("version", json_str(repeat("\u00e9", 64))), "ok"},
      {with_field("version", json_str(repeat("\u00e9", 65))), "invalid plugin field `version`" + text},
      {with_field("version", json_str("1\\u0000")), "invalid plugin field `version`" + text},
      {with_field("display_name", json_str(std::string(120, 'd'))), "ok"},
      {with_field("display_name", json_str(std::string(121, 'd'))), "invalid plugin field `display_name`" + text},
      {with_field("description", json_str(std::string(4096, 'd'))), "ok"},
      {with_field("description", json_str(std::string(4097, 'd'))), "invalid plugin field `description`" + text},
      {doc(R"(,"author":"")"), "invalid plugin field `author`" + text},
      {doc(R"(,"license":"\u2003")"), "invalid plugin field `license`" + text},
      {doc(R"(,"icon":"icons/logo.PNG")"), "invalid plugin field `icon`: expected a package-relative PNG path"},
      {doc(R"(,"icon":"png")"), "invalid plugin field `icon`: expected a package-relative PNG path"},
      {doc(R"(,"icon":"../logo.png")"),
       "invalid plugin field `resource_path`: expected a normalized relative path without traversal"},
      {doc(R"(,"icon":".png")"), "ok"},
      {doc(",\"commands\":" + many_commands, many_components),
       "invalid plugin field `components`: expected 1 to 256 components"},
      {doc(",\"commands\":" + many_commands), "invalid plugin field `commands`: expected at most 256 commands"},
      {doc(R"(,"commands":["Ship"])"),
       "invalid plugin field `commands`: expected lowercase alphanumeric/hyphen slug, 1 to 64 bytes"},
      {doc(R"(,"commands":["ship","ship"])"), "invalid plugin field `commands`: duplicate command identity"},
      {doc(R"(,"commands":["review"])"), "invalid plugin field `components.id`: duplicate component identity"},
      {doc("", R"([{"kind":"managed_connector","id":"C","service_id":"s"}])"),
       "invalid plugin field `components.id`: expected lowercase alphanumeric/hyphen slug, 1 to 64 bytes"},
      {doc("", R"([{"kind":"managed_connector","id":"c","service_id":"Svc"}])"),
       "invalid plugin field `components.service_id`: expected lowercase alphanumeric/hyphen slug, 1 to 64 bytes"},
      {doc("", R"([{"kind":"skill","id":"s","path":"a","description":" "}])"),
       "invalid plugin field `components.description`" + text},
      {doc("", R"([{"kind":"skill","id":"s","path":"a/","description":"D"}])"),
       "invalid plugin field `resource_path`: expected a normalized relative path without traversal"},
      {doc("", skills({"skills/a", "skills/a/b"})), overlap},
      {doc("", skills({"skills/a/b", "skills/a"})), overlap},
      {doc("", skills({"skills/a", "Skills/A"})), overlap},
      {doc("", skills({"skills/\u00e9", "skills/e\u0301"})), overlap},
      {doc("", skills({"skills/stra\u00dfe", "skills/STRASSE"})), overlap},
      {doc("", skills({"skills/a", "skills/ab"})), "ok"},
      {doc("", remote("https://mcp.example.com/v1/sse")), "ok"},
      {doc("", remote("http://mcp.example.com/")), url},
      {doc("", remote("HTTPS://mcp.example.com/")), url},
      {doc("", remote("https://user@mcp.example.com/")), url},
      {doc("", remote("https://user:pw@mcp.example.com/")), url},
      {doc("", remote("https://mcp.example.com/?")), url},
      {doc("", remote("https://mcp.example.com/?a=1")), url},
      {doc("", remote("https://mcp.example.com/#")), url},
      {doc("", remote("https://mcp.example.com/a@b")), url},
      {doc("", remote("https://mcp.example.com/a b")), url},
      {doc("", remote("https://mcp.example.com/a\\\\b")), url},
      {doc("", remote("https:///")), url},
      {doc("", remote("https://mcp.example.com/" + std::string(2048 - 24, 'a'))), "ok"},
      {doc("", remote("https://mcp.example.com/" + std::string(2049 - 24, 'a'))), url},
  };
  // Only the first 300 bytes are printed on failure, since some documents run to thousands.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes), c.want) << c.bytes.substr(0, 300);
}

TEST(RelativePathTest, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // A path may have 512 bytes but not 513. Reserved Windows device names are refused in any letter
  // case and with an extension, as in x/con.txt, and the superscript digit in the LPT row counts
  // as a digit. Longer names such as aux1, CONSOLE and COM10 pass, and so does com0. A segment may
  // start with a dot but may not end with a dot or a space.
  const Case cases[] = {
      {"", false},
      {std::string(513, 'a'), false},
      {std::string(512, 'a'), true},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a /b", false},
      {"a./b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a*b", false},
      {"a<b", false},
      {"a>b", false},
      {"a?b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085, a C1 control
      {"a\xff", false},
      {"x/con.txt", false},
      {"Com1", false},
      {"lpt\u00b2", false},
      {"CONIN$", false},
      {"conout$.md", false},
      {"nul", false},
      {"com0", true},
      {"aux1", true},
      {"CONSOLE", true},
      {"COM10", true},
      {".hidden", true},
      {"a.b.c", true},
      {"skills/review/SKILL.md", true},
      {"\u00e9t\u00e9/caf\u00e9", true},
  };
  for (const Case& c : cases) {
    auto r = validation::relative_path(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!r) {
      // Every refusal has the same text, whichever rule was broken, and the text does not contain
      // the path.
      EXPECT_EQ(r.error().to_string(),
                "invalid plugin field `resource_path`: expected a normalized relative path without traversal");
    }
  }
}

TEST(ErrorTest, TextsAndDebugForms) {
  using error::Error;
  EXPECT_EQ(Error::invalid("commands", "expected a nonempty Markdown file up to 32000 bytes").to_string(),
            "invalid plugin field `commands`: expected a nonempty Markdown file up to 32000 bytes");
  EXPECT_EQ(Error::json(3, 14).to_string(), "invalid plugin JSON at line 3, column 14");
  EXPECT_EQ(Error::json(3, 14).debug(), "Json { line: 3, column: 14 }");
  EXPECT_EQ(Error::invalid("icon", "bad").debug(), "Invalid { field: \"icon\", reason: \"bad\" }");
  // The display text of an Io error stays general, and the cause is reached only through source,
  // which still holds errno value 2.
  Error io = Error::io(dovek_fs::io::IoError::from_errno(2));
  EXPECT_EQ(io.to_string(), "package filesystem operation failed");
  ASSERT_TRUE(io.source());
  EXPECT_EQ(io.source()->raw_os_error(), 2);
  EXPECT_FALSE(Error::resource_limit().source());
  EXPECT_EQ(Error::resource_limit().to_string(), "package exceeds resource limits");
  EXPECT_EQ(Error::unsupported_file().to_string(), "package contains a symlink or unsupported filesystem entry");
  EXPECT_EQ(Error::revision_conflict().to_string(),
            "existing revision differs from its expected content or provenance");
  EXPECT_EQ(Error::import("no source").to_string(), "invalid import: no source");
  // The debug form names the variant and quotes its text; a kind without a payload, such as
  // GitTimeout, prints its name alone.
  EXPECT_EQ(Error::import("no source").debug(), "Import(\"no source\")");
  EXPECT_EQ(Error::git().to_string(), "Git acquisition failed (source details omitted)");
  EXPECT_EQ(Error::git_timeout().to_string(), "Git acquisition timed out");
  EXPECT_EQ(Error::git_timeout().debug(), "GitTimeout");
}

}  // namespace
}  // namespace velmora_plugins::manifest
