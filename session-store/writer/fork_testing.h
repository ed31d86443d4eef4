/*
 * Gives fork tests a source writer and helpers to fill it, fork it and read the results back.
 * SetUp creates the source, turn appends a question and an answer to it, and fork copies it with
 * /dst as the working directory, so the copy's header can be told from the source's /src.
 */
#pragma once

// The fixture of the fork tests: a source session in a temporary state root.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_session_store::writer::fork_testing {

namespace fs = std::filesystem;
using format::ItemKind;

inline std::vector<format::SessionLine> lines_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<format::SessionLine> out;
  // A line that does not parse makes value() throw, so a damaged transcript cannot pass for a
  // shorter one.
  for (std::string l; std::getline(in, l);) out.push_back(format::read_line(l).value());
  return out;
}

class ForkTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    source.emplace(SessionWriter::create_for_model_target(paths(), "prov", "model-a", "/src").value());
  }
  dovek_config::paths::Paths paths() { return dovek_config::paths::Paths::from_root(state_root()).value(); }
  void turn(std::string_view id, std::string_view reply, bool stopped_early = false) {
    source->begin_turn(id, 1);
    // An ASSERT failing here returns from turn alone; the calling test runs on.
    ASSERT_TRUE(source->append_user_with_contexts("question", {}, {}, {}, {}));
    ASSERT_TRUE(source->append_assistant(reply, {}, {}, stopped_early));
  }
  [[nodiscard]] std::expected<SessionWriter, StorageError> fork(
      std::optional<std::string_view> boundary = std::nullopt) {
    return SessionWriter::fork(*source, paths(), "/dst", boundary);
  }
  // The names in the state root's sessions and spool directories.
  std::vector<std::string> stores() {
    std::vector<std::string> out;
    for (auto dir : {state_root() / "sessions", state_root() / "tool_outputs"}) {
      // A store that was never created counts as empty; iterating a missing directory would throw.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets two listings be compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<SessionWriter> source;
};

}  // namespace dovek_session_store::writer::fork_testing
