// velmora-fake-agent: a scripted stand-in for the external coding agents the harness drives.
// Linked under the agents' program names (codex, pi, claude) on a test's PATH, it replays a
// scenario in whatever wire dialect the scenario writes. The agent's environment is cleared to
// an allow-list, so it finds its scenario by the variables that survive; the format and where it
// looks are in testing/README.md.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "env/environment.h"
#include "formats/json_value.h"
#include "fs/file.h"

namespace dovek_testing {

namespace {

namespace fsys = std::filesystem;
using dovek_formats::json::Value;

// The config folder each agent is told of by its own variable.
std::optional<std::string> config_variable(std::string_view name) {
  if (name == "codex") return "CODEX_HOME";
  if (name == "pi") return "PI_CODING_AGENT_DIR";
  if (name == "claude") return "CLAUDE_CONFIG_DIR";
  return std::nullopt;
}

std::optional<fsys::path> find_scenario(const dovek_env::Environment& env, const std::string& name,
                                        const fsys::path& self) {
  std::vector<fsys::path> places;
  if (auto var = config_variable(name)) {
    if (auto dir = env.get(*var); dir && !dir->empty()) places.push_back(fsys::path(*dir) / "fake-agent.scenario");
  }
  if (auto home = env.get("HOME"); home && !home->empty()) places.push_back(fsys::path(*home) / (name + ".scenario"));
  if (self.has_parent_path()) places.push_back(self.parent_path() / (name + ".scenario"));
  for (const auto& p : places) {
    std::error_code ec;
    if (fsys::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

void write_text(const fsys::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

[[noreturn]] void fail(const fsys::path& scenario, const std::string& why) {
  std::ofstream out(fsys::path(scenario.native() + ".failures"), std::ios::app);
  out << why << "\n";
  std::fprintf(stderr, "fake agent: %s\n", why.c_str());
  std::_Exit(97);
}

// Every member of `want` is in `got` with an equal value, recursively for objects.
bool contains(const Value& got, const Value& want) {
  if (!want.is_object()) return got == want;
  if (!got.is_object()) return false;
  for (const auto& [k, v] : want.as_object()) {
    const Value* g = got.find(k);
    if (!g || !contains(*g, v)) return false;
  }
  return true;
}

// The id of a request as its dialect writes it, in JSON text.
std::string id_of(const Value& frame) {
  if (const Value* id = frame.find("id")) return id->dump();
  if (const Value* id = frame.find("request_id")) return id->dump();
  return "null";
}

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

void emit(const std::string& text, bool newline) {
  std::cout << text;
  if (newline) std::cout << '\n';
  std::cout.flush();
}

}  // namespace

}  // namespace dovek_testing

int main(int argc, char** argv) {
  using namespace dovek_testing;
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  fsys::path self = argc > 0 ? fsys::path(argv[0]) : fsys::path("fake-agent");
  std::string name = self.filename().string();
  auto env = dovek_env::Environment::capture();
  auto scenario = find_scenario(env, name, self);
  if (!scenario) {
    std::fprintf(stderr, "fake agent %s: no scenario\n", name.c_str());
    return 96;
  }

  // A scenario left for the next start only (a second process of the same agent, started while
  // the first plays): exactly one start takes it, and its notes sit beside it.
  fsys::path script = *scenario;
  {
    fsys::path next = scenario->native() + ".next";
    fsys::path taken = next.native() + ".taken";
    std::error_code moved;
    fsys::rename(next, taken, moved);
    if (!moved) {
      scenario = next;
      script = taken;
    }
  }

  // What the agent was started with, for the test to read back.
  dovek_formats::json::Object vars;
  for (const auto& [k, v] : env.variables()) vars.emplace(k, Value(v));
  dovek_formats::json::Array args;
  for (int i = 1; i < argc; ++i) args.emplace_back(std::string(argv[i]));
  std::error_code ec;
  write_text(scenario->native() + ".env", Value(std::move(vars)).dump());
  write_text(scenario->native() + ".args", Value(std::move(args)).dump());
  write_text(scenario->native() + ".cwd", fsys::current_path(ec).string());
  write_text(scenario->native() + ".pid", std::to_string(::getpid()));

  auto text = dovek_fs::file::read_regular_file(script, {.max_bytes = 64 * 1024 * 1024});
  if (!text) fail(*scenario, "cannot read the scenario");
  std::istringstream lines(*text);
  std::string line;
  Value last;
  // The "uuid" of the last line read that had one, in JSON text: Claude Code's prompts and steers
  // are known by it, and the lines answering its requests come between.
  std::string last_uuid = "null";
  int line_no = 0;
  while (std::getline(lines, line)) {
    ++line_no;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line.erase(0, start);
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::string where = "line " + std::to_string(line_no) + ": ";
    if (word == "expect" || word == "exact" || word == "read") {
      std::string got;
      if (!std::getline(std::cin, got)) {
        if (word == "read") return 0;
        fail(*scenario, where + "input ended, expected " + rest);
      }
      auto frame = dovek_formats::json::parse(got);
      if (!frame) fail(*scenario, where + "not JSON: " + got);
      if (word != "read") {
        auto want = dovek_formats::json::parse(rest);
        if (!want) fail(*scenario, where + "bad expectation");
        bool ok = word == "exact" ? *frame == *want : contains(*frame, *want);
        if (!ok) fail(*scenario, where + "got " + got + " expected " + rest);
      }
      if (const Value* uuid = frame->find("uuid")) last_uuid = uuid->dump();
      last = std::move(*frame);
    } else if (word == "write") {
      replace_all(rest, "\"$ID\"", id_of(last));
      replace_all(rest, "\"$UUID\"", last_uuid);
      emit(rest, true);
    } else if (word == "raw") {
      emit(rest, true);
    } else if (word == "partial") {
      emit(rest, false);
    } else if (word == "pad") {
      // pad N TEXT: TEXT with "$PAD" replaced by N letters x.
      size_t sp = rest.find(' ');
      size_t n = std::stoull(rest.substr(0, sp));
      std::string body = sp == std::string::npos ? "" : rest.substr(sp + 1);
      replace_all(body, "$PAD", std::string(n, 'x'));
      emit(body, true);
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
    } else if (word == "exit") {
      return std::stoi(rest);
    } else if (word == "ignore_term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (word == "orphan") {
      // A process of the agent's group that outlives it unless the group is killed.
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      write_text(scenario->native() + ".orphan", std::to_string(pid));
    } else if (word == "await") {
      // await NAME: waits until the test makes `<scenario>.NAME`, so that what it does in between
      // (a signal to the agent's driver, say) comes at this point of the conversation.
      const fsys::path go = scenario->native() + "." + rest;
      for (std::error_code missing; !fsys::exists(go, missing);)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (word == "note") {
      // note NAME: makes `<scenario>.NAME`, so that the test knows the conversation came this far.
      write_text(scenario->native() + "." + rest, "");
    } else if (word == "hang") {
      for (;;) ::pause();
    } else if (word == "end") {
      // The input must end here: whatever else comes was not to be sent.
      std::string got;
      if (std::getline(std::cin, got)) fail(*scenario, where + "got " + got + " expected the end of the input");
    } else if (word == "drain") {
      // Reads until the input ends.
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
    } else {
      fail(*scenario, where + "unknown directive " + word);
    }
  }
  // Agents exit when their input ends.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
