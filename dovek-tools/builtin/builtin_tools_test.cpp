/*
 * Checks the two tool tables against golden files, against each other and against the lookups that
 * read them. The order and uniqueness checks guard what the binary search needs, so a new tool
 * must go in its sorted place, and the expected count and golden file must change with it. The
 * last test reads the patch grammar out of the apply_patch description rule by rule.
 */
#include "dovek-tools/builtin/builtin_tools.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/workspace/apply_patch/args.h"
#include "testing/golden.h"

namespace dovek_tools::builtin_tools {
namespace {

TEST(BuiltinTools, DefinitionsMatchGolden) {
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tools/builtin/testdata/tool_definitions.json", definitions_json()));
}

TEST(BuiltinTools, SortedUniqueAndComplete) {
  auto tools = builtin_tools();
  ASSERT_EQ(tools.size(), 24u);
  EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end(),
                             [](const BuiltinTool& a, const BuiltinTool& b) { return a.name < b.name; }));
  // is_sorted lets equal neighbours pass, so repeats are looked for separately; in a sorted table
  // a repeat stands next to its twin.
  EXPECT_EQ(std::adjacent_find(tools.begin(), tools.end(),
                               [](const BuiltinTool& a, const BuiltinTool& b) { return a.name == b.name; }),
            tools.end());
  for (const auto& t : tools) {
    EXPECT_EQ(find(t.name), &t);
    EXPECT_FALSE(t.description.empty()) << t.name;
    // Schemas are built fresh and equal every time.
    EXPECT_EQ(t.parameters_schema(), t.parameters_schema()) << t.name;
    EXPECT_EQ(t.parameters_schema().find("type")->as_string(), "object") << t.name;
    // Only apply_patch's description spans lines.
    EXPECT_EQ(t.description.find('\n') != std::string_view::npos, t.name == "apply_patch") << t.name;
  }
  // web_run belongs to the service table, and "apply_patc" is a prefix that a search without an
  // equality check would match.
  EXPECT_EQ(find("web_run"), nullptr);
  EXPECT_EQ(find("apply_patc"), nullptr);
}

TEST(ServiceTools, DefinitionsMatchGolden) {
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tools/builtin/testdata/service_tool_definitions.json",
                                            service_definitions_json()));
}

TEST(ServiceTools, SortedAndNamedAsTheirDefinitions) {
  auto tools = service_tools();
  ASSERT_EQ(tools.size(), 12u);
  EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end(),
                             [](const ServiceTool& a, const ServiceTool& b) { return a.name < b.name; }));
  for (const auto& t : tools) {
    auto d = t.definition();
    EXPECT_EQ(d.name, t.name);
    EXPECT_EQ(d, t.definition()) << t.name;
    EXPECT_EQ(d.parameters.find("type")->as_string(), "object") << t.name;
    EXPECT_EQ(d.parameters.find("additionalProperties")->as_bool(), false) << t.name;
    // This also catches a repeated name, since the search gives the first of equal entries and not
    // the second.
    EXPECT_EQ(find_service(t.name), &t);
    // `definition` asks the first table first, so a name in both would hide the service entry.
    EXPECT_EQ(find(t.name), nullptr) << "in both tables: " << t.name;
    EXPECT_EQ(definition(t.name), d);
  }
  EXPECT_EQ(definition("no_such_tool"), std::nullopt);
}

TEST(ServiceTools, TextsThatCallersCount) {
  auto web = search_api::WebRunTool::definition();
  // size() counts bytes, so a character outside ASCII adds more than one.
  EXPECT_EQ(web.description.size(), 1625u);
  EXPECT_TRUE(
      web.description.starts_with("Search the web, news or scholarly literature; open URLs or saved "
                                  "references, click numbered page links, and find literal text."));
  EXPECT_EQ(web.parameters.find("required"), nullptr);
  EXPECT_EQ(web.parameters.find("properties")->as_object().size(), 12u);
  EXPECT_EQ(find_service("image_gen")->definition().description.size(), 496u);
  // The catalog search can be called without arguments: its schema requires nothing.
  EXPECT_EQ(find_service("list_available_plugins_to_install")->definition().parameters.find("required"), nullptr);
}

TEST(BuiltinTools, SharedSchemas) {
  // Each pair takes the same arguments under two names, so a schema change must suit both tools.
  EXPECT_EQ(find("cloud_task")->parameters_schema(), find("megaplan")->parameters_schema());
  EXPECT_EQ(find("send_message")->parameters_schema(), find("followup_task")->parameters_schema());
}

TEST(BuiltinTools, ApplyPatchGrammarLines) {
  const std::string_view lines[] = {
      R"(Patch := Begin { FileOp } End)",
      R"(Begin := "*** Begin Patch" NEWLINE)",
      R"(End := "*** End Patch" NEWLINE)",
      R"(FileOp := AddFile | DeleteFile | UpdateFile)",
      R"(AddFile := "*** Add File: " path NEWLINE { "+" line NEWLINE })",
      R"(DeleteFile := "*** Delete File: " path NEWLINE)",
      R"(UpdateFile := "*** Update File: " path NEWLINE [ MoveTo ] { Hunk })",
      R"(MoveTo := "*** Move to: " newPath NEWLINE)",
      R"(Hunk := "@@" [ header ] NEWLINE { HunkLine } [ "*** End of File" NEWLINE ])",
      R"(HunkLine := (" " | "-" | "+") text NEWLINE)",
  };
  std::string_view d = apply_patch::kDescription;
  size_t at = d.find("The full grammar definition is below:\n");
  ASSERT_NE(at, std::string_view::npos);
  // The marker ends in its own newline, so this steps to the first byte of the grammar.
  at = d.find('\n', at) + 1;
  for (auto line : lines) {
    // Each rule must start where the last one ended, newline included: the first is 29 bytes long,
    // so the second is expected 30 bytes on. A rule that is missing, moved or put in between fails
    // here.
    EXPECT_EQ(d.substr(at, line.size() + 1), std::string(line) + "\n");
    at += line.size() + 1;
  }
  EXPECT_TRUE(d.starts_with("## `apply_patch`\n\nUse the `apply_patch` shell command to edit files.\n"));
  EXPECT_TRUE(d.ends_with("```\n"));
  // Several of these hold characters outside ASCII, such as the non-breaking hyphen U+2011 and
  // curly quotes, so replacing them with plain ones fails the test.
  for (std::string_view quoted :
       {"*** Begin Patch\n[ one or more file sections ]\n*** End Patch\n", "stripped\u2011down", "file\u2011oriented",
        "Then one or more \u201chunks\u201d, each introduced by @@ (optionally followed by a hunk header).",
        "@@ \t def method():", "- File references can only be relative, NEVER ABSOLUTE.",
        "do NOT duplicate the first change\u2019s [context_after] lines in the second change\u2019s [context_before] "
        "lines."}) {
    EXPECT_NE(d.find(quoted), std::string_view::npos) << quoted;
  }
}

}  // namespace
}  // namespace dovek_tools::builtin_tools
