#pragma once

// Saved sessions and a keyless provider for the tests and benchmarks of thread start and resume:
// config.toml naming a local Ollama provider (no key, nothing is contacted until a turn) and every
// service of the maker on a closed loopback port (a loaded session's warm-up asks the managed-agents
// service for plugins), and transcripts written as the writer would have written them.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "formats/time.h"
#include "session-store/writer.h"

namespace dovek_app_server::server_testing {

inline constexpr const char* kLocalConfigToml =
    "default_model_provider = \"local\"\n"
    "default_model = \"llama3\"\n"
    "[model_providers.local]\n"
    "kind = \"ollama\"\n"
    "base_url = \"http://127.0.0.1:1\"\n"
    "[development]\n"
    "api_url = \"http://127.0.0.1:1\"\n"
    "search_api_url = \"http://127.0.0.1:1\"\n"
    "image_api_url = \"http://127.0.0.1:1\"\n"
    "storage_api_url = \"http://127.0.0.1:1\"\n"
    "voice_api_url = \"http://127.0.0.1:1\"\n"
    "auth_issuer = \"http://127.0.0.1:1\"\n"
    "managed_agents_url = \"http://127.0.0.1:1\"\n";

inline dovek_config::Config local_config() {
  dovek_config::Config c;
  c.default_model_provider = "local";
  c.default_model = "llama3";
  c.model_providers["local"] = {dovek_config::ModelProviderKind::Ollama, "http://127.0.0.1:1"};
  for (auto* url : {&c.development.api_url, &c.development.search_api_url, &c.development.image_api_url,
                    &c.development.storage_api_url, &c.development.voice_api_url, &c.development.auth_issuer})
    *url = "http://127.0.0.1:1";
  c.development.managed_agents_url = "http://127.0.0.1:1";
  return c;
}

inline void write_local_config(const std::filesystem::path& state_root) {
  std::filesystem::create_directories(state_root);
  std::ofstream(state_root / "config.toml") << kLocalConfigToml;
}

// A saved session of `lines` lines in all (the header, then user and assistant messages in turn),
// working in `cwd`; gives its transcript's path.
inline std::filesystem::path write_transcript(const std::filesystem::path& state_root, const std::string& id,
                                              const std::filesystem::path& cwd, int lines) {
  const auto sessions = state_root / "sessions";
  std::filesystem::create_directories(sessions);
  const int64_t at = dovek_formats::Timestamp::now().seconds;
  const auto path =
      sessions / dovek_session_store::writer::transcript_file_name(dovek_formats::Timestamp::from_unix(at), id);
  std::ofstream out(path, std::ios::binary);
  out << R"({"ts":"2026-03-01T10:00:00Z","kind":"meta","data":{"profile":"dovek","id":")" << id
      << R"(","model_provider":"local","model":"llama3","cli_version":"0.1.0","created_at":)" << at << R"(,"cwd":")"
      << cwd.string() << "\"}}\n";
  for (int i = 1; i < lines; ++i) {
    char turn[37];
    std::snprintf(turn, sizeof turn, "00000000-0000-4000-8000-%012d", (i + 1) / 2);
    if (i % 2 == 1) {
      out << R"({"turn_id":")" << turn << R"(","ts":"2026-03-01T10:00:00Z","kind":"user","data":{"text":"question )"
          << i << R"(","agent_messages":[]}})"
          << "\n";
    } else {
      out << R"({"turn_id":")" << turn << R"(","ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"answer )"
          << i << R"(","tool_calls":[]}})"
          << "\n";
    }
  }
  return path;
}

}  // namespace dovek_app_server::server_testing
