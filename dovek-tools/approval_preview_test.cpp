/*
 * Checks the exact text a person is shown: the previews of four request kinds, the question for a
 * service connection, a plugin's install summary and the escaping of control characters. Strings
 * are compared whole, so a changed word or line break fails here.
 */
#include <gtest/gtest.h>

#include "dovek-tools/approval.h"

namespace dovek_tools::approval {
namespace {

using Request = ApprovalRequest;

TEST(ApprovalRequest, PreviewsReadAsAPersonSeesThem) {
  struct Case {
    Request request;
    std::string preview;
  } cases[] = {
      {Request{Request::ExternalTool{"Edit", "/w", "{\"a\":1}"}}, "Tool: Edit\nFolder: /w\nInput:\n{\"a\":1}"},
      {Request{Request::ServiceConnection{"t", "gh", "GitHub", "to file issues", "https://x/y"}},
       "Service: GitHub (gh)\nOpen this link on a device with a browser:\nhttps://x/y\nSign in with the same Velmora "
       "account and connect GitHub.\nWaiting for authorization (up to 10 minutes).\nThis prompt closes "
       "automatically when connected. Esc cancels waiting."},
      {Request{Request::SourceSnapshot{"t", "3 files"}}, "3 files"},
      {Request{Request::ComputerCapture{"t", "Display 1"}}, "share desktop view: Display 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.args_preview(), c.preview);
  // Row 1 must stay the service connection, since this question is the one for that kind.
  EXPECT_EQ(cases[1].request.terminal_question(), "[press Enter to cancel waiting]: ");
  plugin_management::PluginInstallPreview p{.organization_id = "org",
                                            .plugin_id = "pid",
                                            .revision = "r1",
                                            .name = "Name",
                                            .version = "1.0",
                                            .capabilities = {"a", "b", "c"},
                                            .reason = "why"};
  EXPECT_EQ(p.summary(),
            "Organization: org\nPlugin: Name (pid)\nVersion: 1.0\nRevision: r1\nInstalling adds this plugin to the "
            "whole organization.\nDeclared capabilities:\n- a\n- b\n- c\nAccount connections require separate "
            "authorization.\nModel reason: why");
  // Tab, line feed and the printable \xc3\xa9 pass unchanged. The bytes \xc2\x9b are one code
  // point, U+009B, a control character beyond ASCII, so the escape names the code point and not
  // its two bytes.
  EXPECT_EQ(escape_for_terminal("a\tb\nc\x07\x7f\xc2\x9b\xc3\xa9"), "a\tb\nc\\u{07}\\u{7f}\\u{9b}\xc3\xa9");
}

}  // namespace
}  // namespace dovek_tools::approval
