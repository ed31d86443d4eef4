/*
 * Checks text normalisation and the schema walk directly at their limits, then builds whole
 * catalogs from hand-made sources. The sample catalog pins down sort order, document text, word
 * counts and directory lines together, so a change in the normalised form or in the order of a
 * document's fields shows up here. The last two tests use many servers or tools to reach the
 * directory's length limit and to measure the memory that documents hold.
 */
#include "dovek-runtime/tool_search/catalog.h"

#include <gtest/gtest.h>

#include "dovek-runtime/tool_search/index.h"
#include "formats/record.h"

namespace dovek_runtime::tool_search {
namespace {

// Dereferences the parse result without a check, so `text` must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(CatalogIndex, NormalisesTextAndBoundsTheDocument) {
  std::string doc;
  // Each punctuation mark and each space gives its own space, so ": " becomes two. The capital É
  // keeps its case because only ASCII letters are lowered.
  EXPECT_TRUE(index::append_normalized_text(doc, "Read-Only: Files! \u00c9t\u00e9 X2"));
  EXPECT_EQ(doc, "read only  files  \u00c9t\u00e9 x2");
  std::string full;
  // One-byte characters fill the document to exactly 32768 bytes; after that even the separating
  // space is refused.
  EXPECT_FALSE(index::append_normalized_text(full, std::string(40000, 'a')));
  EXPECT_EQ(full, std::string(32768, 'a'));
  EXPECT_FALSE(index::append_normalized_text(full, "more"));
}

TEST(CatalogIndex, SchemaWalkTakesPropertyNamesWithinItsLimits) {
  std::string doc;
  size_t visited = 0;
  // "inner" comes last because an object's own property names are added before its members are
  // walked. Strings such as "ignored words" and the enum values add nothing.
  EXPECT_TRUE(index::append_schema_terms(
      parse(R"({"properties":{"Path":{"type":"string","description":"ignored words"},"items":{"type":"array",)"
            R"("items":{"properties":{"inner":{}}}}},"enum":["nope"]})"),
      doc, 0, visited));
  EXPECT_EQ(doc, "path items inner");

  // Each nested "properties" costs two levels: the object of p16 lies 32 levels down and still
  // gives its key p17; the object of p17, 34 levels down, gives nothing.
  std::string deep = R"({"type":"string"})";
  for (int i = 18; i >= 1; --i) deep = R"({"properties":{"p)" + std::to_string(i) + R"(":)" + deep + "}}";
  doc.clear();
  visited = 0;
  EXPECT_TRUE(index::append_schema_terms(parse(deep), doc, 0, visited));
  EXPECT_NE(doc.find("p17"), std::string::npos);
  EXPECT_EQ(doc.find("p18"), std::string::npos);

  // The array itself is the first visit, so 999 of its 1200 elements are visited and the next one
  // stops the walk.
  json::Array many(1200, json::Value(1));
  doc.clear();
  visited = 0;
  EXPECT_FALSE(index::append_schema_terms(json::Value(many), doc, 0, visited));
  EXPECT_EQ(visited, 1000u);
}

// Six tools in all, of which four reach the catalog: the "broken" server is not usable and
// read_file is not deferred.
CatalogSources sample() {
  CatalogSources s;
  s.servers.push_back({"docs",
                       true,
                       configured_mcp_source(),
                       {{"mcp__docs__search", "search", "Search the docs", parse(R"({"properties":{"q":{}}})")}}});
  s.servers.push_back({"broken", false, configured_mcp_source(), {{"mcp__broken__x", "x", "never", json::Object{}}}});
  s.servers.push_back({"gh",
                       true,
                       managed_connector_source(std::nullopt, {"zeta", "alpha"}, "svc_1"),
                       {{"mcp__gh__issues", "issues", "List issues", json::Object{}}}});
  s.natives = {{"read_file", "Read a file", json::Object{}, false},
               {"image_gen", "Make images", json::Object{}, true},
               {"automation_update", "Schedule", json::Object{}, true}};
  return s;
}

TEST(ToolCatalog, BuildsSortedToolsDocumentsIndexAndDirectory) {
  auto c = ToolCatalog::build(sample());
  std::vector<std::string> names;
  for (const auto& t : c.tools) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"automation_update", "image_gen", "mcp__docs__search", "mcp__gh__issues"}));
  EXPECT_EQ(c.tools[3].source.dump(),
            R"({"kind":"managed_connector","organization":null,"plugins":["alpha","zeta"],"service_id":"svc_1"})");
  EXPECT_EQ(c.documents[2], "mcp  docs  search docs search search the docs   kind   configured mcp   q");
  EXPECT_EQ(c.doc_lengths[2], 12u);
  // "docs" stands in the full name, the server and the description, hence a count of 3 in document
  // 2.
  EXPECT_EQ(c.postings.at("docs"), (std::vector<index::Posting>{{2, 3}}));
  EXPECT_EQ(c.directory,
            "\nAvailable capabilities and sources:\n- Image generation and editing; canvas creation and updates\n"
            "- Schedule and update automations\n- docs\n- gh");

  auto s = sample();
  // The tool is the only member of its group, so the group's line must go with it.
  s.allow_automation_update = false;
  auto off = ToolCatalog::build(s);
  EXPECT_EQ(off.tools.size(), 3u);
  EXPECT_EQ(off.directory.find("Schedule"), std::string::npos);

  auto empty = ToolCatalog::build({});
  EXPECT_TRUE(empty.documents.empty());
  EXPECT_EQ(empty.average_length, 0);
  EXPECT_EQ(empty.directory, "\nAvailable capabilities and sources:");
}

TEST(ToolCatalog, DirectorySkipsLinesThatDoNotFitOnce) {
  CatalogSources s;
  for (int i = 0; i < 30; ++i) {
    // Long names take 101 or 102 bytes. The 36-byte heading and the first 18 of them in sorted
    // order make 1916 bytes; another 102 would pass 1965, so the other 11 are skipped. "z" sorts
    // last and still fits, which shows that the loop goes on after a skip.
    std::string server =
        (i == 20 ? std::string("z") : std::string(100, static_cast<char>('a' + i % 20)) + std::to_string(i));
    s.servers.push_back(
        {server, true, configured_mcp_source(), {{"mcp__" + server + "__t", "t", "d", json::Object{}}}});
  }
  auto c = ToolCatalog::build(s);
  EXPECT_LE(c.directory.size(), 1968u + 66u);
  EXPECT_TRUE(c.directory.ends_with("\n- z\nAdditional sources are searchable; this directory is abbreviated."));
}

TEST(ToolCatalog, ThousandsOfSmallToolsKeepDocumentsTheirOwnSize) {
  CatalogSources s;
  std::vector<McpToolEntry> entries;
  for (int i = 0; i < 4000; ++i) {
    std::string name = "t" + std::to_string(i);
    entries.push_back({"mcp__many__" + name, name, "Does thing " + std::to_string(i), json::Object{}});
  }
  s.servers.push_back({"many", true, configured_mcp_source(), std::move(entries)});
  auto c = ToolCatalog::build(s);
  ASSERT_EQ(c.documents.size(), 4000u);
  size_t held = 0;
  size_t used = 0;
  for (const auto& d : c.documents) {
    // Capacity is what a string really occupies, so comparing it with size exposes documents that
    // keep unused room.
    held += d.capacity();
    used += d.size();
  }
  // Room for each document's 32 KiB limit would be 125 MiB here; their text is about half a megabyte.
  EXPECT_LE(held, 2 * used);
}

}  // namespace
}  // namespace dovek_runtime::tool_search
