/*
 * Exercises the review rules and the search on small packages built in memory. The helpers produce
 * an entry that passes review, and each test then changes only what it is about, so a refusal can
 * be traced to that change. Limits are tried on both sides, and search results are read back from
 * the returned JSON value.
 */
#include "dovek-runtime/plugins/management/catalog.h"

#include <gtest/gtest.h>

namespace dovek_runtime::plugins::management::catalog {
namespace {

namespace pv1 = dovek_plugins_protocol::v1;

// `set_skill()` makes the capability a skill and returns the part to fill in. A capability built
// with an id alone, as some tests do, has no kind.
pv1::Capability skill(std::string id, std::string description, bool workspace = false) {
  pv1::Capability c;
  c.id = std::move(id);
  auto& s = c.set_skill();
  s.description = std::move(description);
  s.requires_workspace = workspace;
  return c;
}
pv1::Capability connector(std::string id, std::string service) {
  pv1::Capability c;
  c.id = std::move(id);
  c.set_managed_connector() = std::move(service);
  return c;
}

// One valid skill and short valid texts, so `preview` accepts the entry as it stands.
pv1::Package entry(std::string id, std::string revision = "r1") {
  pv1::Package p;
  p.plugin_id = std::move(id);
  p.revision = std::move(revision);
  p.display_name = "Name";
  p.description = "Does things";
  p.version = "1.0";
  p.capabilities.push_back(skill("lint", "Runs the linter", true));
  return p;
}

TEST(CatalogReviewTest, ValidateText) {
  // 512 and 513 bytes lie on either side of the limit passed below. The escaped bytes are U+0085
  // (a control character), U+202E and U+2067 (bidirectional controls) and an accented letter,
  // which is allowed. The U+202E literal is split because its last hex escape would otherwise take
  // in the "a" that follows.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"   ", false},
      {"a\tb", false},
      {"a\n", false},
      {"a\xC2\x85", false},
      {"\xE2\x80\xAE"
       "a",
       false},
      {"a\xE2\x81\xA7", false},
      {"caf\xC3\xA9", true},
      {" padded ", true},
  };
  for (const auto& c : cases) {
    auto got = validate_text(c.text, 512);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) {
      EXPECT_EQ(got.error(), kInvalidMetadata);
    }
  }
}

TEST(CatalogReviewTest, PreviewLinesAndRefusals) {
  auto p = entry("acme/lint");
  p.capabilities.push_back(connector("gh", "github"));
  auto ok = preview("org", p, "needs linting");
  // Fatal, because the lines below read the preview's members.
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->capabilities.size(), 2u);
  EXPECT_EQ(ok->capabilities[0], "lint: skill \xE2\x80\x94 Runs the linter (workspace required: true)");
  EXPECT_EQ(ok->capabilities[1], "gh: managed connector github; separate account connection required");
  EXPECT_EQ(ok->organization_id, "org");
  EXPECT_EQ(ok->reason, "needs linting");

  auto none = entry("a");
  none.capabilities.clear();
  auto many = entry("a");
  // `assign` replaces the default skill, so the count is exactly 33, one over the limit.
  many.capabilities.assign(33, skill("s", "d"));
  auto thirty_two = entry("a");
  thirty_two.capabilities.assign(32, skill("s", "d"));
  auto other = entry("a");
  // Added after the valid default skill, so the refusal has to come from the second capability.
  other.capabilities.push_back(pv1::Capability{.id = "x"});
  auto long_summary = entry("a");
  // Each description is under its own limit of 1,024 bytes; only the ten together exceed the 8,192
  // bytes of the summary.
  long_summary.capabilities.assign(10, skill("s", std::string(1000, 'd')));
  struct Case {
    const char* name;
    pv1::Package entry;
    std::string reason;
    // No value means that the preview must succeed.
    std::optional<std::string> error;
  } cases[] = {
      {"no capabilities", none, "r", "Plugin capability inventory cannot be reviewed safely"},
      {"33 capabilities", many, "r", "Plugin capability inventory cannot be reviewed safely"},
      {"32 capabilities", thirty_two, "r", std::nullopt},
      {"no kind", other, "r", "This plugin has an unsupported capability"},
      {"blank reason", entry("a"), " ", std::string(kInvalidMetadata)},
      {"summary too long", long_summary, "r", "Plugin approval exceeds the review limit; no capabilities were omitted"},
  };
  for (const auto& c : cases) {
    auto got = preview("org", c.entry, c.reason);
    if (!c.error) {
      EXPECT_TRUE(got) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), *c.error) << c.name;
  }
}

TEST(CatalogReviewTest, RequiredServicesAreDistinctAndSorted) {
  auto p = entry("a");
  // The repeated service is not adjacent and the list is out of order, so the result depends on
  // both the sorting and the removal of duplicates.
  p.capabilities = {connector("c1", "slack"), connector("c2", "github"), connector("c3", "slack")};
  auto services = required_services(p);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0], "github");
  EXPECT_EQ(services[1], "slack");
}

TEST(CatalogSearchTest, MatchesEveryWordAndKeepsItsLimits) {
  std::vector<pv1::Package> entries;
  // Nine entries, one more than a result holds, added from p8 down to p0, so finding p0 first
  // proves the sorting. `entries[0]` is therefore p8.
  for (int i = 8; i >= 0; --i) entries.push_back(entry("acme/p" + std::to_string(i)));
  entries[0].description = "Formats Rust code";
  auto all = search("org", entries, {}, "");
  EXPECT_EQ(all.find("plugins")->as_array().size(), 8u);
  EXPECT_TRUE(all.find("truncated")->as_bool());
  EXPECT_EQ(all.find("plugins")->as_array()[0].find("plugin_id")->as_string(), "acme/p0");
  EXPECT_EQ(all.find("source")->as_string(), "admitted_agents_catalog");

  // Removes p0 and leaves eight entries, exactly the limit, which does not count as truncated.
  entries.pop_back();
  EXPECT_FALSE(search("org", entries, {}, "").find("truncated")->as_bool());

  // Words in any order and case, two spaces apart.
  auto one = search("org", entries, {}, "RUST  FORMATS");
  ASSERT_EQ(one.find("plugins")->as_array().size(), 1u);
  EXPECT_EQ(one.find("plugins")->as_array()[0].find("plugin_id")->as_string(), "acme/p8");
  EXPECT_TRUE(search("org", entries, {}, "missing").find("plugins")->as_array().empty());
}

TEST(CatalogSearchTest, EntryFields) {
  auto other = entry("acme/b");
  // A capability without a kind: it is still listed in the search text but makes the entry
  // unsupported.
  other.capabilities.push_back(pv1::Capability{.id = "odd"});
  other.capabilities.push_back(connector("gh", "github"));
  auto named = entry("acme/a", "r2");
  // The hex escape ends at "m", which is not a hex digit, so the name holds a single U+0001 that
  // clipping removes.
  named.display_name = "Na\x01me";
  named.description = std::string(500, 'x');
  // Given in reverse order, so `plugins[0]` is acme/a only after sorting.
  std::vector<pv1::Package> entries{other, named};
  // acme/a is installed at r1 while the catalog offers r2; acme/b matches its entry exactly.
  std::vector<pv1::Installation> installed{{.organization_id = "org", .plugin_id = "acme/a", .revision = "r1"},
                                           {.organization_id = "org", .plugin_id = "acme/b", .revision = "r1"}};
  auto result = search("org", entries, installed, "");
  const auto& plugins = result.find("plugins")->as_array();
  ASSERT_EQ(plugins.size(), 2u);
  const auto& a = plugins[0];
  EXPECT_EQ(a.find("name")->as_string(), "Name");
  EXPECT_EQ(a.find("description")->as_string(), std::string(400, 'x'));
  EXPECT_EQ(a.find("installation_status")->as_string(), "different_revision_installed");
  // A control character in the name cannot be shown for review.
  EXPECT_FALSE(a.find("supported")->as_bool());
  const auto& b = plugins[1];
  EXPECT_EQ(b.find("installation_status")->as_string(), "installed");
  // Installed and yet unsupported: the status comes from the installations, this flag from the
  // review of the entry.
  EXPECT_FALSE(b.find("supported")->as_bool());
  EXPECT_EQ(b.find("capabilities")->as_string(), "lint Runs the linter odd gh github");
  EXPECT_EQ(b.find("required_services")->dump(), "[\"github\"]");
  // Members in byte order of their names.
  EXPECT_TRUE(a.dump().starts_with("{\"capabilities\":"));
}

// One piece per capability, joined with single spaces: a capability with an empty id and no kind
// is an empty piece, at the start as anywhere else.
TEST(CatalogSearchTest, EmptyPiecesKeepTheirSpaces) {
  auto p = entry("acme/a");
  p.capabilities = {pv1::Capability{.id = ""}, pv1::Capability{.id = ""}, connector("gh", "github"),
                    pv1::Capability{.id = ""}};
  auto result = search("org", std::vector<pv1::Package>{p}, {}, "");
  // The pieces are "", "", "gh github" and "": three separators, two of them before the text and
  // one after it.
  EXPECT_EQ(result.find("plugins")->as_array()[0].find("capabilities")->as_string(), "  gh github ");
}

}  // namespace
}  // namespace dovek_runtime::plugins::management::catalog
