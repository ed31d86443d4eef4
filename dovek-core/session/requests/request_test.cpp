/*
 * Checks whole request bodies and tool listings. Golden files pin the bodies of a main and a side
 * conversation, while other cases build the same request in two ways, lent and owned or listed and
 * unlisted, and expect equal bytes. The listing cases also tell a shared list from one that is
 * merely equal, since sharing is what saves the work of listing again.
 */
#include <gtest/gtest.h>

#include "dovek-core/gateway/chat.h"
#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/budget/image_retention.h"
#include "dovek-core/session/requests/environment_context.h"
#include "dovek-core/session/requests/request_testing.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace wire = dovek_core::gateway::wire;
using dovek_execution_contracts::outcome::ToolOutcome;

using namespace test_support;

// Sets the optional texts of the session so that the golden body pins their order: prompt and
// supplement as system messages, then context, memory and environment in the first user message,
// and the nested instructions at the very end.
TEST_F(RequestTest, MainConversationBody) {
  ChatSession s = with_base_prompt(plain_session());
  s.system_supplement = "SUPPLEMENT";
  s.context_blocks = "CTX";
  s.memory_context = "MEMORY";
  // The angle brackets in cwd bring the escaping of the environment block into the golden body
  // too.
  s.environment_context = environment_context::EnvironmentContext{.cwd = "/w<1>",
                                                                  .workspace_root = "/w",
                                                                  .is_git_repository = true,
                                                                  .shell = "bash",
                                                                  .current_date = "2026-01-02",
                                                                  .timezone = "UTC"}
                              .render();
  s.nested_instructions = "NESTED";
  s.set_effort(ReasoningEffort::High);
  s.append_user_message(UserInput::text_only("fix it"));
  msg::Reasoning r;
  r.id = "rs";
  r.content.push_back({dovek_session_store::content::ReasoningTextPart{"hmm", "sig"}});
  // Only c2 is given a result below. c1 stays open when the next user text arrives and c3 when the
  // history ends, so the body shows an unanswered call in the middle and one at the end.
  s.commit_assistant("looking", {r}, {call("c2", "read_file"), call("c1", "grep")}, /*stopped_early=*/false,
                     /*dispatch=*/nullptr);
  s.commit_tool_result("c2", image_outcome("contents"));
  s.append_user_message(UserInput::text_only("and then?"));
  s.commit_assistant("", {}, {call("c3", "read_file")}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  ChatRequest req =
      s.build_request_with_history({tool("read_file"), tool("update_plan"), tool("propose_plan")}, false, s.history);
  // The limit comes from the effort set above; no capacity is set in this test.
  EXPECT_EQ(req.max_tokens, 64000u);
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-core/session/requests/testdata/main_request.json", body(req)));
}

// A request for the stream borrows whole texts from the history instead of copying a long
// conversation, and sends the same bytes.
TEST_F(RequestTest, LentRequestSendsTheSameBytesWithoutCopyingTheHistory) {
  ChatSession s = with_base_prompt(plain_session());
  // With a capacity and an image in the history, the image step can reach its token estimate, so
  // lent texts are measured while the request is being built.
  s.capacity = ModelCapacity{1'000'000, 8'000};
  s.append_user_message(UserInput::text_only("fix it"));
  s.commit_assistant("looking", {}, {call("c1", "read_file"), call("c2", "grep"), call("c3", "read_file")},
                     /*stopped_early=*/false,
                     /*dispatch=*/nullptr);
  // The quotes and the newline need JSON escaping, where a lent and an owned text could come out
  // differently. The length, 16,384 + 8 + 1 = 16,393, also tells this output from the other texts
  // below.
  s.commit_tool_result("c1", ToolOutcome::ok(std::string(16 * 1024, 'o') + R"("quoted")" + "\n"));
  // A picture beside the text means the result is not one single text, so it is copied even in the
  // lent request.
  s.commit_tool_result("c2", image_outcome("with a picture"));
  // c3 has no result: it is closed as interrupted.
  s.append_user_message(UserInput::text_only("and then?"));
  s.commit_assistant("short answer", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr);
  const std::vector<ToolDefinition> tools{tool("read_file")};

  ChatRequest owned = s.build_request_with_history(tools, false, s.history);
  ChatRequest lent = s.build_request_with_history(tools, false, s.history, true);
  EXPECT_EQ(body(lent), body(owned));
  EXPECT_EQ(context_budget::estimate_request(lent).value(), context_budget::estimate_request(owned).value());

  // Finds c1's text in the history itself, because its address is what the lent message has to
  // point to.
  const std::string* output = nullptr;
  for (const auto& m : s.history) {
    if (!m.user()) continue;
    for (const auto& c : m.user()->content) {
      const auto* r = std::get_if<msg::ToolResult>(&c);
      if (r && r->id == "c1") output = &std::get<msg::Text>(r->content.front()).text;
    }
  }
  ASSERT_NE(output, nullptr);
  // The text "looking" can be lent as well, since tool calls beside a text don't prevent it; only
  // reasoning does.
  size_t borrowed = 0;
  for (const auto& m : lent.messages) {
    if (const auto* t = std::get_if<wire::LentText>(&m.content)) {
      ++borrowed;
      if (t->text.size() == output->size()) {
        // Equal addresses prove the borrowing. Comparing the text would also pass for a copy.
        EXPECT_EQ(t->text.data(), output->data());
      }
    }
  }
  EXPECT_GE(borrowed, 2u);  // the long tool output and the plain answer

  // Has to run before the history is cleared, as lent texts point into it. The same body after the
  // clear shows that the request no longer depends on the history.
  wire::own_texts(lent.messages);
  for (const auto& m : lent.messages) EXPECT_FALSE(std::holds_alternative<wire::LentText>(m.content));
  std::string expected = body(owned);
  s.history.clear();
  EXPECT_EQ(body(lent), expected);
}

TEST_F(RequestTest, SideConversationBodyHasNoGoalTools) {
  ChatSession s = ChatSession::into_side_conversation(with_base_prompt(plain_session()));
  EXPECT_EQ(s.history.size(), 2u);
  // The boundary equals the length of the history at the split, so the question added next lies
  // beyond it. A set boundary also adds the side block to the prefix and is passed on to the tool
  // listing.
  EXPECT_EQ(s.side_boundary, 2u);
  s.append_user_message(UserInput::text_only("quick question"));
  ChatRequest req = s.build_request_with_history({tool("read_file")}, true, s.history);
  // With neither an effort nor an image, nothing in the build sets an output limit.
  EXPECT_EQ(req.max_tokens, std::nullopt);
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-core/session/requests/testdata/side_request.json", body(req)));
}

TEST_F(RequestTest, PlanModeChoosesBetweenThePlanTools) {
  ChatSession s = with_base_prompt(plain_session());
  auto names = [](const ChatRequest& r) {
    std::vector<std::string> out;
    for (const auto& t : *r.tools) out.push_back(t.name);
    return out;
  };
  std::vector<ToolDefinition> tools{tool("update_plan"), tool("propose_plan"), tool("create_goal")};
  // The names come out sorted, and create_goal appears twice: once from the given list and once
  // from the goal tools that the listing adds without removing duplicates. Three given, less the
  // other mode's plan tool, plus three goal tools makes five.
  EXPECT_EQ(names(s.build_request_with_history(tools, true, s.history)),
            (std::vector<std::string>{"create_goal", "create_goal", "get_goal", "propose_plan", "update_goal"}));
  EXPECT_EQ(names(s.build_request_with_history(tools, false, s.history)),
            (std::vector<std::string>{"create_goal", "create_goal", "get_goal", "update_goal", "update_plan"}));
}

// The warm-up primes the cache with the tools the session's requests then carry, in either mode.
TEST_F(RequestTest, TheWarmUpCarriesTheToolsOfTheRequests) {
  std::vector<ToolDefinition> tools{tool("js_reset"), tool("propose_plan"), tool("js"), tool("update_plan")};
  for (bool plan : {false, true}) {
    ChatSession s = with_base_prompt(plain_session());
    // cache_prefix reads the mode from the session while the request takes it as an argument, so
    // both need the same value for the tools to match.
    s.plan_mode = plan;
    auto warm = gateway::chat::warm_cache_request(s.cache_prefix(), tools);
    auto real = s.build_request_with_history(tools, plan, s.history);
    ASSERT_TRUE(warm.tools && real.tools);
    EXPECT_EQ(*warm.tools, *real.tools) << plan;
    // Four given, less one plan tool, plus the three goal tools.
    EXPECT_EQ(warm.tools->size(), 6u) << plan;
  }
}

// Requests built over one listing share it and send what a request built from the definitions
// sends; a listing made again is equal, but another list.
TEST_F(RequestTest, RequestsOverOneListingShareItAndSendTheSameBody) {
  std::vector<ToolDefinition> tools{tool("read_file"), tool("update_plan")};
  for (bool side : {false, true}) {
    SCOPED_TRACE(side);
    ChatSession s = with_base_prompt(plain_session());
    // The side has to be settled before the listing is made, because it is one of the listing's
    // inputs.
    if (side) s = ChatSession::into_side_conversation(std::move(s));
    s.append_user_message(UserInput::text_only("hello"));
    // This overload takes a plain vector and keeps nothing, so the request built from the
    // definitions further down gets a list of its own.
    const auto listed = s.request_tools(tools, false);
    ChatRequest first = s.build_listed_request(listed, false, s.history);
    ChatRequest second = s.build_listed_request(listed, false, s.history);
    ASSERT_TRUE(first.tools && second.tools);
    EXPECT_TRUE(first.tools->same(listed) && second.tools->same(listed));
    const ChatRequest built = s.build_request_with_history(tools, false, s.history);
    EXPECT_EQ(body(first), body(built));
    // same asks whether it is the very same list; the next line then checks that the contents are
    // equal.
    EXPECT_FALSE(built.tools->same(listed));
    EXPECT_EQ(*built.tools, listed);
    EXPECT_EQ(s.context_budget.estimate(first).value(), s.context_budget.estimate(built).value());
  }
}

// A turn's shared list keeps its listing for the turns after it, and a change of the list, the
// mode or the side lists anew.
TEST_F(RequestTest, TheListingOfASharedListIsKeptWhileNothingItIsMadeOfChanges) {
  using Shared = std::shared_ptr<const std::vector<ToolDefinition>>;
  const std::vector<ToolDefinition> defs{tool("read_file"), tool("update_plan"), tool("propose_plan")};
  const Shared tools = std::make_shared<const std::vector<ToolDefinition>>(defs);
  // kept says whether the second call should return the first listing. Each row after the first
  // changes a single input, so a failure names the input that the cache check missed.
  struct Case {
    std::string name;
    bool other_list;
    bool plan;
    bool side;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same", false, false, false, true},
      {"an equal list", true, false, false, false},
      {"plan mode", false, true, false, false},
      {"side conversation", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s = with_base_prompt(plain_session());
    const auto first = s.request_tools(tools, false);
    if (c.side) s = ChatSession::into_side_conversation(std::move(s));
    // The contents are equal but the vector is another one. The cache compares pointers, not
    // definitions, so this has to list anew.
    const Shared list = c.other_list ? std::make_shared<const std::vector<ToolDefinition>>(defs) : tools;
    const auto next = s.request_tools(list, c.plan);
    EXPECT_EQ(next.same(first), c.kept);
    // The plain vector overload goes around the kept listing, so a stale listing returned for a
    // changed mode or side would differ here.
    EXPECT_EQ(next, s.request_tools(defs, c.plan));
  }
}

TEST_F(RequestTest, EnvironmentContextEscapes) {
  // The path holds the five characters that XML escapes, and each must be escaped once: handling
  // the ampersand after the others would escape their entities again. Without a timezone its
  // element is left out altogether, not written empty.
  environment_context::EnvironmentContext e{.cwd = "/a<b>&'\"",
                                            .workspace_root = "/a",
                                            .is_git_repository = false,
                                            .shell = "zsh",
                                            .current_date = "2026-01-01",
                                            .timezone = std::nullopt};
  EXPECT_EQ(e.render(),
            "<environment_context>\n  <cwd>/a&lt;b&gt;&amp;&apos;&quot;</cwd>\n  <workspace_root>/a</workspace_root>\n"
            "  <is_git_repository>false</is_git_repository>\n  <shell>zsh</shell>\n"
            "  <current_date>2026-01-01</current_date>\n</environment_context>");
}

}  // namespace
}  // namespace dovek_core::session
