/*
 * Compares the diagnostic text of errors and approval requests with exact strings, on one line and
 * in the multi-line form. Error codes are cast from plain numbers to reach those without a name.
 * Approval requests are filled through their set_ methods, which choose the member that is
 * rendered.
 */
#include "dovek-protocol/v1/render.h"

#include <gtest/gtest.h>

namespace dovek_protocol::v1 {

namespace {

namespace v1 = dovek_protocol::v1;

TEST(Render, Error) {
  EXPECT_EQ(v1::render(v1::Error{}), "Error { code: Unspecified, message: \"\" }");
  v1::Error e;
  e.code = v1::ErrorCode::NotInitialized;
  e.message = "app-server is \"not\" initialized\n";
  EXPECT_EQ(v1::render(e), "Error { code: NotInitialized, message: \"app-server is \\\"not\\\" initialized\\n\" }");
  // The named codes end at 8, so 9 prints as its number.
  e.code = static_cast<v1::ErrorCode>(9);
  e.message = "\x1b\\";
  EXPECT_EQ(v1::render(e), "Error { code: 9, message: \"\\u{1b}\\\\\" }");
  // Characters that do not show as themselves are escaped too: a direction override, a
  // next-line control, a zero-width space.
  e.message =
      "a\xE2\x80\xAE"
      "b\xC2\x85\xE2\x80\x8B\xC3\xA9";
  // E2 80 AE is U+202E and comes out as its code point in braces, while C3 A9, a visible letter,
  // stays as its two bytes.
  EXPECT_EQ(v1::render(e), "Error { code: 9, message: \"a\\u{202e}b\\u{85}\\u{200b}\xC3\xA9\" }");
  e.code = static_cast<v1::ErrorCode>(-1);
  e.message = "";
  EXPECT_EQ(v1::render(e), "Error { code: -1, message: \"\" }");
  EXPECT_EQ(v1::render(v1::Error{}, true), "Error {\n    code: Unspecified,\n    message: \"\",\n}");
}

TEST(Render, ErrorCodeInHexadecimal) {
  struct Case {
    int32_t code;
    bool pretty;
    std::string text;
  };
  // 26 is 16 + 10, hence 1a; -1 is taken as 32 unsigned bits, hence eight f digits and no sign. A
  // named code such as 3 keeps its name even with hexadecimal asked for.
  const Case cases[] = {
      {3, false, "Error { code: InvalidParams, message: \"\" }"},
      {26, false, "Error { code: 1a, message: \"\" }"},
      {-1, false, "Error { code: ffffffff, message: \"\" }"},
      {255, true, "Error {\n    code: 0xff,\n    message: \"\",\n}"},
  };
  for (const auto& c : cases) {
    v1::Error e;
    e.code = static_cast<v1::ErrorCode>(c.code);
    EXPECT_EQ(v1::render(e, c.pretty, true), c.text) << c.code;
  }
}

TEST(Render, ApprovalKinds) {
  v1::ApprovalRequest none;
  EXPECT_EQ(v1::render_kind(none), "None");
  EXPECT_EQ(v1::render(none), "ApprovalRequest { kind: None }");

  v1::ApprovalRequest capture;
  auto& c = capture.set_computer_capture();
  c.tool = "screen";
  c.target = "main";
  v1::ApprovalRequest control;
  // Both members hold the same message type, so just the member name tells the two texts apart.
  control.set_computer_control() = c;
  EXPECT_EQ(v1::render_kind(capture), "Some(ComputerCapture(ComputerApproval { tool: \"screen\", target: \"main\" }))");
  EXPECT_EQ(v1::render_kind(control), "Some(ComputerControl(ComputerApproval { tool: \"screen\", target: \"main\" }))");

  v1::ApprovalRequest origin;
  auto& o = origin.set_browser_origin();
  o.tool = "b";
  EXPECT_EQ(v1::render_kind(origin),
            "Some(BrowserOrigin(BrowserOriginApproval { tool: \"b\", server: \"\", origin: \"\", reason: None }))");
  // Set but empty is not absent: Some("") here against None above.
  o.reason = "";
  EXPECT_EQ(
      v1::render_kind(origin),
      "Some(BrowserOrigin(BrowserOriginApproval { tool: \"b\", server: \"\", origin: \"\", reason: Some(\"\") }))");

  v1::ApprovalRequest plugin;
  plugin.set_plugin_install().capabilities = {"a", "b"};
  EXPECT_NE(v1::render_kind(plugin).find("capabilities: [\"a\", \"b\"], reason: \"\""), std::string::npos);
  plugin.plugin_install()->capabilities.clear();
  EXPECT_NE(v1::render_kind(plugin).find("capabilities: [], "), std::string::npos);

  // Each level indents by four more spaces, and each entry ends in a comma, the last one too.
  EXPECT_EQ(
      v1::render_kind(capture, true),
      "Some(\n    ComputerCapture(\n        ComputerApproval {\n            tool: \"screen\",\n            target: "
      "\"main\",\n        },\n    ),\n)");
}

}  // namespace

}  // namespace dovek_protocol::v1
