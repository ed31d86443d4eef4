/*
 * Runs two small tools through `ToolAdapter` on a one-thread runtime and compares the text that
 * comes out, then checks the image media type lookup and the wording of HTTP errors. A call takes
 * JSON text, decodes it through the record codec of `EchoArgs`, awaits the tool and turns its
 * output or error back into text. The codec macros stand at global scope, between the tool types
 * and the tests that instantiate the adapter.
 */
#include "mirel-core/tool.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "formats/record.h"
#include "mirel-core/completion/message.h"
#include "mirel-core/http_client.h"
#include "mirel-core/tool_adapter.h"

namespace mirel_core::tool {
// Named, not anonymous: the record codec below is declared for it from outside this namespace.
namespace echo_test {

struct EchoArgs {
  std::string text;
};
constexpr auto describe(dovek_formats::tag_t<EchoArgs>) {
  using namespace dovek_formats;
  return record<EchoArgs>("EchoArgs", req("text", &EchoArgs::text));
}

struct EchoError {
  std::string text;
  std::string message() const { return text; }
};

struct EchoTool {
  static constexpr std::string_view kName = "echo";
  using Args = EchoArgs;
  using Output = std::string;
  using Error = EchoError;
  dovek_async::Async<completion::request::ToolDefinition> definition(std::string) const {
    co_return completion::request::ToolDefinition{"echo", "Echo.", dovek_formats::json::Object{}};
  }
  [[nodiscard]] dovek_async::Async<std::expected<std::string, EchoError>> call(EchoArgs a) const {
    if (a.text == "fail") co_return std::unexpected(EchoError{"it failed"});
    // This message already starts with the prefix that `ToolError` puts before call errors; the
    // test expects it to come out once, not twice.
    if (a.text == "prefixed") co_return std::unexpected(EchoError{"ToolCallError: already"});
    co_return a.text;
  }
};

// Hides the base's `Output` and `call` but inherits its name, definition and error type. As a
// record is not convertible to a string, the adapter takes its other branch and writes the output
// as compact JSON.
struct RecordTool : EchoTool {
  using Output = EchoArgs;
  [[nodiscard]] dovek_async::Async<std::expected<EchoArgs, EchoError>> call(EchoArgs a) const { co_return a; }
};

}  // namespace echo_test
}  // namespace mirel_core::tool

DOVEK_DECLARE_CODEC(mirel_core::tool::echo_test::EchoArgs);
DOVEK_DEFINE_RECORD_CODEC(mirel_core::tool::echo_test::EchoArgs);

namespace mirel_core::tool {
namespace {

using namespace echo_test;

TEST(Tool, AdapterReadsArgumentsAndDisplaysErrors) {
  dovek_async::Runtime rt(1);
  ToolAdapter<EchoTool> echo(EchoTool{});
  ToolAdapter<RecordTool> rec(RecordTool{});
  // Folds success and failure into one string, so a single expected column serves both kinds of
  // case.
  auto run = [&](const ToolDyn& t, std::string args) {
    auto r = dovek_async::spawn(rt.executor(), t.call(std::move(args))).wait();
    return r ? *r : r.error().to_string();
  };
  // The missing field of `{} x` is reported at the closing brace, column 2, before the stray `x`
  // is looked at. With a complete record the `x` itself is the error, at column 14.
  struct Case {
    const ToolDyn* tool;
    std::string args, result;
  } cases[] = {
      {&echo, R"({"text":"Plan updated"})", "Plan updated"},
      {&echo, R"({"text":"fail"})", "ToolCallError: it failed"},
      {&echo, R"({"text":"prefixed"})", "ToolCallError: already"},
      {&echo, R"({} x)", "JsonError: missing field `text` at line 1 column 2"},
      {&echo, R"({"text":"a"} x)", "JsonError: trailing characters at line 1 column 14"},
      {&rec, R"({"text":"a"})", R"({"text":"a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(*c.tool, c.args), c.result) << c.args;
  EXPECT_EQ(echo.name(), "echo");
  // Without the colon and blank the text does not count as prefixed, so the prefix is still added.
  EXPECT_EQ(ToolError::call("ToolCallError").to_string(), "ToolCallError: ToolCallError");
}

TEST(Tool, ImageMediaTypesAreExact) {
  using completion::message::image_media_type_from_mime;
  using completion::message::ImageMediaType;
  EXPECT_EQ(image_media_type_from_mime("image/svg+xml"), ImageMediaType::SVG);
  EXPECT_EQ(image_media_type_from_mime("image/webp"), ImageMediaType::WEBP);
  for (std::string_view no : {"image/jpg", "IMAGE/PNG", "image/png; charset=x", ""})
    EXPECT_EQ(image_media_type_from_mime(no), std::nullopt) << no;
}

TEST(Tool, HttpErrorsNeverShowTheServersMessage) {
  using http_client::Error;
  Error status{Error::Status{429, 30, "secret body"}};
  EXPECT_EQ(status.to_string(), "upstream returned HTTP 429 Too Many Requests");
  // The body is replaced even in the debug form, while the status and the retry delay stay
  // readable.
  EXPECT_EQ(status.debug(), "Status { status: 429, retry_after_secs: Some(30), message: \"<redacted>\" }");
  EXPECT_EQ(Error{Error::InvalidStatusCode{599}}.to_string(), "Invalid status code: 599 <unknown status code>");
  EXPECT_EQ(Error{Error::InvalidContentType{"text/\"x\""}}.to_string(),
            "Invalid content type was returned: \"text/\\\"x\\\"\"");
  completion::request::CompletionError c{completion::request::CompletionError::HttpError{Error{Error::StreamEnded{}}}};
  EXPECT_EQ(c.to_string(), "HttpError: Stream ended");
}

}  // namespace
}  // namespace mirel_core::tool
