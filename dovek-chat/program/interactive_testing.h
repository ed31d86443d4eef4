#pragma once

// The interactive chat in a real terminal (tmux), on a scripted stand-in for the Dovek daemon: the
// fixture every chat terminal test shares.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovek-tui/tmux_testing.h"
#include "formats/json_value.h"
#include "session-store/format/line.h"
#include "testing/fake_daemon.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat::testing_chat {

namespace fd = dovek_testing::fake_daemon;
using dovek_tui::testing_tmux::Tmux;

// One streamed chunk of a chat completion.
inline std::string completion_text(std::string_view t) {
  using dovek_formats::json::Array;
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  return Value(Object{{"choices", Array{Object{{"delta", Object{{"content", t}}}}}}}).dump();
}
inline std::string completion_finish() {
  using dovek_formats::json::Array;
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  return Value(Object{{"choices", Array{Object{{"delta", Object{}}, {"finish_reason", "stop"}}}}}).dump();
}

using dovek_testing::write_login;

// The records of session `id` saved in the store under `state_root`, a second apart.
inline void save_records(const std::filesystem::path& state_root, const std::string& id,
                         std::vector<dovek_session_store::format::SessionItem> items) {
  namespace format = dovek_session_store::format;
  std::filesystem::create_directories(state_root / "sessions");
  std::ofstream out(state_root / "sessions" / ("rollout-" + id + ".jsonl"));
  int64_t second = 1000;
  for (auto& item : items)
    out << *format::encode_line(
        {.turn_id = std::nullopt, .ts = dovek_formats::Timestamp::from_unix(second++), .item = std::move(item)});
}

// A saved session in the store under `state_root`: one question, a shell call with its output, the
// answer.
inline void save_session(const std::filesystem::path& state_root, const std::string& id,
                         const std::filesystem::path& cwd) {
  namespace format = dovek_session_store::format;
  format::SessionMeta meta;
  meta.id = id;
  meta.model_provider = "velmora";
  meta.model = "fake-model";
  meta.cli_version = "0.1.116";
  meta.cwd = cwd;
  format::UserItem user;
  user.text = "what is in the repo";
  format::AssistantItem asked;
  asked.tool_calls.push_back(format::PersistedToolCall{
      .call_id = "call-1", .name = "shell", .arguments = *dovek_formats::json::parse(R"({"command":"ls"})")});
  format::ToolResultItem listed;
  listed.call_id = "call-1";
  listed.content = "parser.cpp";
  format::AssistantItem answer;
  answer.text = "The repo holds a parser.";
  save_records(
      state_root, id,
      {format::SessionItem::make<format::ItemKind::Meta>(meta), format::SessionItem::make<format::ItemKind::User>(user),
       format::SessionItem::make<format::ItemKind::Assistant>(asked),
       format::SessionItem::make<format::ItemKind::ToolResult>(listed),
       format::SessionItem::make<format::ItemKind::Assistant>(answer)});
}

class ChatInTerminal : public ::testing::Test {
 protected:
  void start(std::string_view script, bool login = true, std::string program = VELMORA_BINARY, std::string args = {}) {
    tmux_path = dovek_tui::testing_tmux::find_tmux();
    if (!tmux_path) GTEST_SKIP() << "tmux is not installed";
    // A test that starts the chat again ends the last one first.
    tmux.reset();
    daemon.reset();
    if (login) write_login(home.path() / ".velmora");
    if (!config.empty()) {
      std::filesystem::create_directories(home.path() / ".velmora");
      std::ofstream(home.path() / ".velmora" / "config.toml") << config;
    }
    std::filesystem::create_directories(work);
    if (fake_daemon) {
      auto parsed = fd::parse(script);
      ASSERT_TRUE(parsed.script) << parsed.error;
      daemon = std::make_unique<fd::Daemon>(fd::Options{.state_root = home.path() / ".velmora",
                                                        .script = *parsed.script,
                                                        .record = std::nullopt,
                                                        .requests = requests});
    }
    // A server of its own for each test: the previous test's may still be going away.
    static int tests = 0;
    tmux =
        std::make_unique<Tmux>(*tmux_path, "chat-" + std::to_string(::getpid()) + "-" + std::to_string(++tests), work);
    const std::string velmora = VELMORA_BINARY;
    // The pause lets the new pane settle before the chat measures it.
    const std::string trusting = trust_first ? velmora + " trust add . >/dev/null && " : std::string();
    std::string path = path_prefix.empty() ? std::string() : " PATH=" + path_prefix + "$PATH";
    for (const auto& [name, value] : extra_env) path += " " + name + "='" + value + "'";
    tmux->start("env HOME=" + home.path().string() + path + " VELMORA_REDUCED_MOTION=1 sh -c 'sleep 0.3; " + trusting +
                    program + args + " 2>" + (home.path() / "stderr.txt").string() + "; echo EXIT=$?; " + after_exit +
                    " sleep 60'",
                width, height);
  }
  bool requested(std::string_view line) { return Tmux::wait_for_file(requests, line); }
  // Types `text` into the composer and sends it.
  void submit(const std::string& text) {
    tmux->keys(text);
    tmux->key("Enter");
  }

  dovek_testing::TempDir home;
  // The pane's size.
  int width = 80, height = 24;
  // Written as the state root's config.toml when not empty.
  std::string config;
  // Put before the chat's PATH.
  std::string path_prefix;
  // More variables of the chat's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Whether the working folder is trusted before the chat starts.
  bool trust_first = true;
  // Whether the scripted daemon serves the chat (else a real one, or none with --no-daemon).
  bool fake_daemon = true;
  // Shell commands the pane runs after the chat ended, each ending with ";", no apostrophes.
  std::string after_exit;
  std::filesystem::path work = home.path() / "work";
  std::filesystem::path requests = home.path() / "requests.txt";
  std::optional<std::filesystem::path> tmux_path;
  std::unique_ptr<fd::Daemon> daemon;
  std::unique_ptr<Tmux> tmux;
};

}  // namespace velmora::cmd::chat::testing_chat
