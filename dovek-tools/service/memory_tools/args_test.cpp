/*
 * Pins the argument contract from both sides: what JSON is read into the structs and what schema
 * the model is given. The first test reads short JSON texts through the codecs and compares whole
 * structs, or looks for an error. The second compares full schema dumps, so any change to a
 * description, bound, default or required list has to be repeated here. No memory runtime or file
 * is needed.
 */
#include "dovek-tools/service/memory_tools/args.h"

#include <gtest/gtest.h>

#include "formats/record_testing.h"

namespace dovek_tools::memory_tools {
namespace {

using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::read_ok;

// What the schemas promise holds in the reading: memory_get needs only a path and reads lines 1
// to 100; memory_add takes only the two scopes, before any store is touched; memory_delete needs
// both of its texts.
TEST(MemoryToolArgs, ReadAsTheSchemasSay) {
  EXPECT_EQ(read_ok<MemoryGetArgs>(R"({"path":"notes.md"})"), (MemoryGetArgs{"notes.md", 1, 100}));
  // 500 is the highest line_count the schema allows, so this also holds the upper bound open.
  EXPECT_EQ(read_ok<MemoryGetArgs>(R"({"path":"n.md","start_line":7,"line_count":500})"),
            (MemoryGetArgs{"n.md", 7, 500}));
  // The blanks around the text must survive: reading does not trim.
  EXPECT_EQ(read_ok<MemoryAddArgs>(R"({"scope":"project","text":" keep "})"),
            (MemoryAddArgs{MemoryScopeArg::Project, " keep "}));
  EXPECT_EQ(read_ok<MemoryAddArgs>(R"({"scope":"global","text":"x"})").scope, MemoryScopeArg::Global);
  // The message has to name the rejected value, so the model can tell what to correct.
  EXPECT_NE(read_error<MemoryAddArgs>(R"({"scope":"team","text":"x"})").find("unknown variant `team`"),
            std::string::npos);
  // Here and in the next two cases only some error is required, not its wording, because a
  // required field is missing.
  EXPECT_NE(read_error<MemoryAddArgs>(R"({"text":"x"})"), "");
  EXPECT_NE(read_error<MemoryGetArgs>(R"({"start_line":1})"), "");
  EXPECT_NE(read_error<MemoryDeleteArgs>(R"({"path":"p"})"), "");
  EXPECT_EQ(read_ok<MemoryDeleteArgs>(R"({"path":"p","exact_text":"- a"})"), (MemoryDeleteArgs{"p", "- a"}));
}

// The schemas as the model reads them, keys in byte order.
TEST(MemoryToolArgs, SchemasAreExact) {
  // The numeric defaults 100 and 1 come from the member initializers, and only path is required
  // because the other two have them.
  EXPECT_EQ(MemoryGetTool::parameters_schema().dump(),
            R"({"additionalProperties":false,"properties":{"line_count":{"default":100,"maximum":500,"minimum":1,)"
            R"("type":"integer"},"path":{"description":"Memory-relative path returned by memory_search.",)"
            R"("type":"string"},"start_line":{"default":1,"minimum":1,"type":"integer"}},"required":["path"],)"
            R"("type":"object"})");
  EXPECT_EQ(MemoryAddTool::parameters_schema().dump(),
            R"({"additionalProperties":false,"properties":{"scope":{"enum":["global","project"],"type":"string"},)"
            R"("text":{"description":"Exact memory text, at most 8 KiB.","type":"string"}},)"
            R"("required":["scope","text"],"type":"object"})");
  EXPECT_EQ(MemoryDeleteTool::parameters_schema().dump(),
            R"({"additionalProperties":false,"properties":{"exact_text":{"description":"Exact result text )"
            R"(returned for that path.","type":"string"},"path":{"description":"Exact memory-relative path )"
            R"(returned by memory_search or memory_get.","type":"string"}},"required":["path","exact_text"],)"
            R"("type":"object"})");
}

}  // namespace
}  // namespace dovek_tools::memory_tools
