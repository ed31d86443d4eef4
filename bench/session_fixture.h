/*
 * Fills a session folder under a root the caller chooses and returns the paths that lead to it.
 * The records are written as literal JSON lines, not through the store's encoder, while the folder
 * and the file names come from the program's own code, so a change of the record format has to be
 * repeated here by hand.
 */
#pragma once

// The saved sessions the listing benchmarks read: `n` transcripts of a header and ten records
// each (a user message, tool results, a reply), one second apart.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/paths.h"
#include "formats/time.h"
#include "session-store/writer.h"

namespace dovek_bench {

inline dovek_config::paths::Paths write_sessions(const std::filesystem::path& root, int n) {
  auto paths = dovek_config::paths::Paths::from_root(root).value();
  std::filesystem::create_directories(paths.sessions_dir());
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    // Only the file name gets the shifted time; the records inside carry the same times in every
    // file.
    auto at = dovek_formats::Timestamp::from_unix(1735732800 + i);
    std::ofstream out(paths.sessions_dir() / dovek_session_store::writer::transcript_file_name(at, id));
    out << R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":")" << id
        << R"(","model_provider":"p","model":"m","cli_version":"1","created_at":1735732800,"cwd":"/work"}})"
           "\n"
        << R"({"turn_id":"t1","ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":"fix the failing test in the parser module","agent_messages":[]}})"
           "\n";
    // Eight results, c0 to c7, make ten records with the user message and the reply.
    for (int k = 0; k < 8; ++k) {
      out << R"({"turn_id":"t1","ts":"2025-01-01T12:00:02Z","kind":"tool_result","data":{"call_id":"c)" << k
          << R"(","content":"exit 0\nok: 12 passed, 0 failed","images":[],"is_error":false,"committed_changes":[]}})"
             "\n";
    }
    out << R"({"turn_id":"t1","ts":"2025-01-01T12:00:03Z","kind":"assistant","data":{"text":"Done.","tool_calls":[]}})"
           "\n";
  }
  return paths;
}

}  // namespace dovek_bench
