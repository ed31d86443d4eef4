/*
 * Pins the exact bytes written for a catalog and which documents the parser takes. The first test
 * compares a whole serialized file and reads it back; the second goes through a table of texts
 * that differ in one respect each, such as key order, number form or an extra key.
 */
#include "dovek-app-server/projects/store.h"

#include <gtest/gtest.h>

namespace dovek_app_server::projects::store {
namespace {

TEST(ProjectsDocument, WrittenIndentedInTableOrder) {
  // The first project has a non-ASCII letter, quotes and a time before the epoch; the second has
  // no roots.
  File1 file{.version = 1,
             .projects = {{.id = "7d4f2b1e-0c3a-4e5f-9a8b-1c2d3e4f5a6b",
                           .name = "Caf\u00e9 \"web\"",
                           .roots = {"/work/a", "/work/b"},
                           .created_at = -1,
                           .updated_at = 1700000000},
                          {.id = "x", .name = "n", .roots = {}, .created_at = 0, .updated_at = 0}}};
  const std::string text = serialize_projects_document(file);
  // The accented letter is written as itself, the quotes get backslashes, and the empty list stays
  // on one line as [].
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"id\": \"7d4f2b1e-0c3a-4e5f-9a8b-1c2d3e4f5a6b\",\n"
            "      \"name\": \"Caf\u00e9 \\\"web\\\"\",\n"
            "      \"roots\": [\n"
            "        \"/work/a\",\n"
            "        \"/work/b\"\n"
            "      ],\n"
            "      \"created_at\": -1,\n"
            "      \"updated_at\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"x\",\n"
            "      \"name\": \"n\",\n"
            "      \"roots\": [],\n"
            "      \"created_at\": 0,\n"
            "      \"updated_at\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  // Comparing the result with a plain `File1` holds only if the parse succeeded and the values
  // match, so a read error fails here as well.
  EXPECT_EQ(parse_projects_document(text), file);
}

TEST(ProjectsDocument, StrictReading) {
  const std::string project = R"({"id":"i","name":"n","roots":[],"created_at":-1,"updated_at":0})";
  struct Case {
    std::string text;
    bool reads;
  };
  // Key order is free, and the array form may hold projects in object form. Integers must be
  // written as integers: 1.0 and 1e3 are refused although their values are whole. The large
  // numbers are each one past the field's range: 4294967296 is 2^32 for the unsigned 32-bit
  // version, and 9223372036854775808 is 2^63 for the signed 64-bit time.
  const Case cases[] = {
      {R"({"version":1,"projects":[]})", true},
      {R"({"version":2,"projects":[]})", true},  // the catalog's reader refuses it, not the parser
      {R"({"projects":[)" + project + R"(],"version":1})", true},
      {R"([1,[)" + project + "]]", true},
      {R"({"version":1.0,"projects":[]})", false},
      {R"({"version":-1,"projects":[]})", false},
      {R"({"version":4294967296,"projects":[]})", false},
      {R"({"version":1,"projects":[{"id":"i","name":"n","roots":[],"created_at":1.5,"updated_at":0}]})", false},
      {R"({"version":1,"projects":[{"id":"i","name":"n","roots":[],"created_at":1e3,"updated_at":0}]})", false},
      {R"({"version":1,"projects":[{"id":"i","name":"n","roots":[],"created_at":9223372036854775808,"updated_at":0}]})",
       false},
      {R"({"version":1,"projects":[{"id":"i","name":"n","roots":[],"created_at":0,"updated_at":0,"title":"t"}]})",
       false},
      {R"({"version":1,"projects":[],"version":1})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"projects":[]} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_projects_document(c.text).has_value(), c.reads) << c.text;
  // The same -1 that is refused as a version is valid as a time, since only the times are signed.
  auto minus = parse_projects_document(R"({"version":1,"projects":[)" + project + "]}");
  ASSERT_TRUE(minus);
  EXPECT_EQ(minus->projects[0].created_at, -1);
}

}  // namespace
}  // namespace dovek_app_server::projects::store
