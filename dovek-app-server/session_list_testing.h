#pragma once

// Transcripts written line by line for the saved-session list and update tests: a header of
// chosen identity, owner and folder, then whatever records the test gives.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "formats/time.h"
#include "session-store/writer.h"

namespace dovek_app_server::server_testing {

struct SavedTranscript {
  std::string id;
  std::string cwd = "/w";
  std::optional<std::string> owner;
  std::string provider = "local";
  int64_t created_at = 1'700'000'000;
  std::vector<std::string> records;  // whole lines without their line feed
  std::string name;                  // the file name; the writer's when empty
};

inline std::filesystem::path write_saved(const std::filesystem::path& state_root, const SavedTranscript& t) {
  const auto dir = state_root / "sessions";
  std::filesystem::create_directories(dir);
  const auto path = dir / (t.name.empty() ? dovek_session_store::writer::transcript_file_name(
                                                dovek_formats::Timestamp::from_unix(t.created_at), t.id)
                                          : t.name);
  std::ofstream out(path, std::ios::binary);
  out << R"({"ts":"2026-03-01T10:00:00Z","kind":"meta","data":{"profile":"dovek","id":")" << t.id << '"';
  if (t.owner) out << R"(,"owner_account_id":")" << *t.owner << '"';
  out << R"(,"model_provider":")" << t.provider << R"(","model":"llama3","cli_version":"0.1.0","created_at":)"
      << t.created_at << R"(,"cwd":")" << t.cwd << "\"}}\n";
  for (const auto& r : t.records) out << r << '\n';
  return path;
}

// A user message opening turn `turn`, at `ms` Unix milliseconds.
inline std::string user_line(const std::string& turn, int64_t ms, const std::string& text = "hello") {
  return R"({"turn_id":")" + turn + R"(","ts":"2026-03-01T10:00:00Z","recency_at_unix_ms":)" + std::to_string(ms) +
         R"(,"kind":"user","data":{"text":")" + text + R"(","agent_messages":[]}})";
}

// "00000000-0000-4000-8000-<n as 12 digits>".
inline std::string numbered_id(int n) {
  std::string digits = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
}

}  // namespace dovek_app_server::server_testing
