// The chat's pickers and dialogs in a real terminal (tmux), on the scripted stand-in for the
// daemon and a fake model gateway.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "dovek-chat/program/interactive_testing.h"
#include "memory/store.h"
#include "memory/store/curated.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace dovek_chat::program {
namespace {

using namespace dovek_chat::program::testing_chat;

class ChatDialogs : public ChatInTerminal {
 protected:
  // The gateway lists two models: one with effort levels, one without.
  void start_with_models(std::string_view script) {
    gateway.set_models_body(R"({"object":"list","data":[)"
                            R"({"id":"kimi-k3.1-pro","owned_by":"velmora","reasoning_levels":["low","medium","high"],)"
                            R"("default_reasoning_effort":"medium"},)"
                            R"({"id":"zido4-max","owned_by":"velmora"}]})");
    config = "[development]\napi_url = \"" + gateway.base_url() + "\"\n";
    start(script);
    ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  }
  std::string config_file() { return dovek_testing::read_file(home.path() / ".velmora" / "config.toml"); }

  dovek_testing::FakeGateway gateway;
};

TEST_F(ChatDialogs, ModelPickerMovesAndEscCloses) {
  start_with_models("");
  submit("/model");
  ASSERT_TRUE(tmux->wait_for("Select Model")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("Kimi K3.1 Pro"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Zido4 Max"), std::string::npos) << screen;
  // Typing narrows the list; Backspace widens it again.
  tmux->keys("zido");
  ASSERT_TRUE(tmux->wait_for("Kimi K3.1 Pro", /*present=*/false)) << tmux->screen();
  for (int i = 0; i < 4; ++i) tmux->key("BSpace");
  ASSERT_TRUE(tmux->wait_for("Kimi K3.1 Pro")) << tmux->screen();
  tmux->key("Down");
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Select Model", /*present=*/false)) << tmux->screen();
  // The composer has the keys again.
  tmux->keys("still here");
  EXPECT_TRUE(tmux->wait_for("still here")) << tmux->screen();
}

TEST_F(ChatDialogs, AModelAndEffortPickedAreSavedAndSentToTheDaemon) {
  start_with_models("");
  submit("/model");
  ASSERT_TRUE(tmux->wait_for("Kimi K3.1 Pro")) << tmux->screen();
  // The filter takes a paste too.
  tmux->paste("kimi");
  ASSERT_TRUE(tmux->wait_for("filter: kimi")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Select Reasoning Effort")) << tmux->screen();
  // Esc goes back to the model picker; Enter there opens the efforts again.
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Select Model")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Select Reasoning Effort")) << tmux->screen();
  tmux->key("Down");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("(model: kimi-k3.1-pro)")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("(effort: high)"), std::string::npos) << tmux->screen();
  EXPECT_TRUE(requested("thread_settings_update model=kimi-k3.1-pro effort=5"));
  auto saved = config_file();
  EXPECT_NE(saved.find("default_model = \"kimi-k3.1-pro\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("reasoning_effort = \"high\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("default_model_provider = \"velmora\""), std::string::npos) << saved;
}

TEST_F(ChatDialogs, ThemeAndAppearancePickers) {
  start_with_models("");
  submit("/theme");
  ASSERT_TRUE(tmux->wait_for("Select Syntax Theme")) << tmux->screen();
  tmux->keys("nord");
  ASSERT_TRUE(tmux->wait_for("filter: nord")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("(syntax theme: nord)")) << tmux->screen();
  EXPECT_NE(config_file().find("syntax_theme = \"nord\""), std::string::npos) << config_file();

  submit("/appearance");
  ASSERT_TRUE(tmux->wait_for("Select Appearance")) << tmux->screen();
  auto screen = tmux->screen();
  EXPECT_NE(screen.find("dark"), std::string::npos) << screen;
  EXPECT_NE(screen.find("light"), std::string::npos) << screen;
  submit("2");
  ASSERT_TRUE(tmux->wait_for("(appearance: light)")) << tmux->screen();
  EXPECT_NE(config_file().find("light"), std::string::npos) << config_file();
}

TEST_F(ChatDialogs, SkillsPickerListsTheSkills) {
  const auto skill = home.path() / ".velmora" / "skills" / "tidy";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: tidy\ndescription: Tidy the workspace\n---\nTidy up.\n";
  start_with_models("turn\n  text tidied\\n\n");
  submit("/skills");
  ASSERT_TRUE(tmux->wait_for("Select Skill")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Tidy the workspace")) << tmux->screen();
  tmux->key("Enter");
  // The chosen skill goes to the daemon as its command.
  EXPECT_TRUE(requested("turn_start /tidy")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("tidied")) << tmux->screen();
}

TEST_F(ChatDialogs, CommandsAnsweredWithALine) {
  struct Case {
    const char* script;
    const char* typed;
    const char* shown;
  };
  const Case cases[] = {
      {"mode 2\n", "/remember keep the tests fast", "(plan mode: memory mutations are disabled)"},
      {"mode 2\n", "/forget tests", "(plan mode: memory mutations are disabled)"},
      {"", "/memory", "Recent memories (0)"},
      {"", "/effort", "current model `fake-model` not in catalog \u2014 cannot pick effort"},
      {"", "/mcp", "Manage MCP servers"},
      {"", "/browser", "Enable Google Chrome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    start_with_models(c.script);
    submit(c.typed);
    EXPECT_TRUE(tmux->wait_for(c.shown)) << tmux->screen();
    tmux.reset();
    daemon.reset();
  }
}

// The project memory of the chat's folder, on a server of the chat's own: a remembered entry is
// pinned in its MEMORY.md and shown by /memory; /forget finds it and removes it.
TEST_F(ChatDialogs, ARememberedEntryIsPinnedShownAndForgotten) {
  fake_daemon = false;
  config = "[development]\napi_url = \"" + gateway.base_url() + "\"\n";
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  const auto project_file = [&]() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    for (auto it =
             std::filesystem::recursive_directory_iterator(home.path() / ".velmora" / "memories" / "projects", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == "MEMORY.md") return it->path();
    return std::nullopt;
  };

  submit("/remember project The build runs under ninja.");
  ASSERT_TRUE(tmux->wait_for("Remember in project memory?")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Done")) << tmux->screen();
  // Back to the dialog's first page, then closed.
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("esc close")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("esc close", /*present=*/false)) << tmux->screen();
  const auto file = project_file();
  ASSERT_TRUE(file);
  const std::string pinned = dovek_testing::read_file(*file);
  const size_t entry = pinned.find("The build runs under ninja.");
  ASSERT_NE(entry, std::string::npos) << pinned;
  EXPECT_LT(pinned.find("## Pinned"), entry) << pinned;
  EXPECT_GT(pinned.find("## Learned"), entry) << pinned;

  submit("/memory");
  ASSERT_TRUE(tmux->wait_for("Project memory")) << tmux->screen();
  tmux->key("Down");
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("## Pinned")) << tmux->screen();
  EXPECT_TRUE(tmux->wait_for("The build runs under ninja.")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("esc close")) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("esc close", /*present=*/false)) << tmux->screen();

  submit("/forget ninja");
  ASSERT_TRUE(tmux->wait_for("MEMORY.md:")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Forget ")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Done")) << tmux->screen();
  const std::string forgotten = dovek_testing::read_file(*file);
  EXPECT_EQ(forgotten.find("The build runs under ninja."), std::string::npos) << forgotten;
  EXPECT_NE(forgotten.find("## Pinned"), std::string::npos) << forgotten;
}

// On a server of the chat's own, a turn carries the user's memory while the dialog's "Use
// memories" is on; switched off there, the next turn carries none and config.toml says so.
TEST_F(ChatDialogs, TurnsRecallMemoryUntilTheDialogSwitchesItOff) {
  fake_daemon = false;
  serve_beside_turns(gateway);
  gateway.push_chat(completion("First answer."));
  gateway.push_chat(completion("Second answer."));
  config =
      "[development]\napi_url = \"" + gateway.base_url() + "\"\nmanaged_agents_url = \"" + gateway.base_url() + "\"\n";
  const dovek_memory::store::MemoryStore store(*dovek_config::paths::Paths::from_root(home.path() / ".velmora"),
                                               std::nullopt, /*explicit_writes=*/true);
  ASSERT_TRUE(dovek_memory::store::curated::append_pinned(store, dovek_memory::MemoryScope::Global,
                                                          "The user reviews diffs in the pager."));
  start("", /*login=*/true, VELMORA_BINARY, " --no-daemon");
  ASSERT_TRUE(tmux->wait_for("Dovek anything")) << tmux->screen();
  submit("first question");
  ASSERT_TRUE(tmux->wait_for("First answer.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Worked for")) << tmux->screen();

  submit("/memory");
  ASSERT_TRUE(tmux->wait_for("Use memories: on")) << tmux->screen();
  for (int i = 0; i < 4; ++i) tmux->key("Down");  // global, project, recent, status, then the switch
  tmux->key("Enter");
  // The switch leaves the dialog where it was, showing the new value.
  ASSERT_TRUE(tmux->wait_for("Use memories: off")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Done"), std::string::npos) << tmux->screen();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("esc close", /*present=*/false)) << tmux->screen();
  EXPECT_NE(config_file().find("use_memories = false"), std::string::npos) << config_file();

  submit("second question");
  ASSERT_TRUE(tmux->wait_for("Second answer.")) << tmux->screen();
  std::vector<std::string> bodies;
  for (const auto& r : gateway.requests_to("/v1/chat/completions"))
    if (r.body.find("first question") != std::string::npos) bodies.push_back(r.body);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("<memory_context>"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("The user reviews diffs in the pager."), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[1].find("<memory_context>"), std::string::npos) << bodies[1];
}

// Going back to an earlier message rewinds the daemon's thread first; a refused rewind keeps the
// transcript.
TEST_F(ChatDialogs, EditingAnEarlierMessageRewindsTheThread) {
  struct Case {
    const char* script;
    bool rewound;
  };
  const Case cases[] = {{"turn\n  text first answer\\n\n", true},
                        {"rewind-error not this one\nturn\n  text first answer\\n\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    start_with_models(c.script);
    submit("first question");
    ASSERT_TRUE(tmux->wait_for("first answer")) << tmux->screen();
    ASSERT_TRUE(tmux->wait_for("Worked for")) << tmux->screen();
    // Two presses within the double-press window; the first may only drop the pending follow-up
    // suggestion, so a third is allowed for.
    for (int press = 0; press < 3 && tmux->screen().find("enter select") == std::string::npos; ++press) {
      tmux->key("Escape");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(tmux->wait_for("enter select")) << tmux->screen();
    EXPECT_NE(tmux->screen().find("Edit Earlier Message"), std::string::npos) << tmux->screen();
    tmux->key("Enter");
    ASSERT_TRUE(requested("thread_rewind ")) << tmux->screen();
    if (c.rewound) {
      // The transcript is written again from the start, without the turn; the question is back in
      // the composer.
      ASSERT_TRUE(tmux->wait_for(" \u2192 first question")) << tmux->screen();
      const auto screen = tmux->screen();
      // The banner's top line may have scrolled out of the pane; its model line has not.
      const auto again = screen.rfind(" with server default effort");
      ASSERT_NE(again, screen.find(" with server default effort")) << screen;
      EXPECT_EQ(screen.find("first answer", again), std::string::npos) << screen;
    } else {
      ASSERT_TRUE(tmux->wait_for("not this one")) << tmux->screen();
      EXPECT_NE(tmux->screen().find("first answer"), std::string::npos) << tmux->screen();
    }
    tmux.reset();
    daemon.reset();
    std::filesystem::remove(requests);
  }
}

// A browser setting chosen is carried out, said, and the settings are offered again as they are now.
TEST_F(ChatDialogs, ABrowserSettingIsAppliedAndTheMenuComesBack) {
  start_with_models("");
  submit("/browser");
  ASSERT_TRUE(tmux->wait_for("Enable Google Chrome")) << tmux->screen();
  tmux->key("Enter");
  ASSERT_TRUE(tmux->wait_for("Google Chrome enabled. Open the profile with the Velmora extension.")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("Disable Google Chrome")) << tmux->screen();
  EXPECT_NE(tmux->screen().find("Checking browser settings\u2026"), std::string::npos) << tmux->screen();
  EXPECT_NE(config_file().find("chrome"), std::string::npos) << config_file();
  tmux->key("Escape");
  ASSERT_TRUE(tmux->wait_for("Disable Google Chrome", /*present=*/false)) << tmux->screen();
}

// A question from the model during a turn is shown over the composer and its answer goes back.
TEST_F(ChatDialogs, AQuestionDuringATurnIsAnswered) {
  start_with_models("turn\n  question r1 Which colour?\n  text answered\\n\n");
  submit("ask me");
  ASSERT_TRUE(tmux->wait_for("Which colour?")) << tmux->screen();
  submit("blue");
  EXPECT_TRUE(requested("user_input_respond r1")) << tmux->screen();
  ASSERT_TRUE(tmux->wait_for("answered")) << tmux->screen();
  EXPECT_EQ(tmux->screen().find("Which colour?"), std::string::npos) << tmux->screen();
  EXPECT_NE(dovek_testing::read_file(requests).find("q1=user_note: blue"), std::string::npos)
      << dovek_testing::read_file(requests);
}

// A word that names no command stays in the composer: Enter neither runs nor sends it.
TEST_F(ChatDialogs, AnUnknownCommandIsNotSent) {
  start_with_models("");
  submit("/nosuch");
  ASSERT_TRUE(tmux->wait_for("/nosuch")) << tmux->screen();
  tmux->key("C-u");
  submit("/appearance");
  ASSERT_TRUE(tmux->wait_for("Select Appearance")) << tmux->screen();
  EXPECT_EQ(dovek_testing::read_file(requests).find("turn_start"), std::string::npos);
}

}  // namespace
}  // namespace dovek_chat::program
