#include "memory/state.h"

#include <gtest/gtest.h>

#include <limits>

namespace dovek_memory::state {
namespace {

// Every member the file can hold, in the writer's order.
constexpr std::string_view kFullState = R"({
  "version": 2,
  "sessions": {
    "s-1": {
      "processed_byte": 1200,
      "last_byte_start": 800,
      "last_content_hash": "ab\"c\\\n\u001f\u00e9"
    },
    "s2": {
      "processed_byte": 18446744073709551615
    }
  },
  "scopes": {
    "global": {
      "learning": {
        "ineligible_ranges": 1,
        "abstentions": 2,
        "rejected_candidates": 3,
        "published_accounts": 4,
        "failed_attempts": 5
      },
      "task_titles": {
        "20250102T030405Z-s-1-0-1200.md": "fix the build\nship it"
      },
      "corrections": {
        "20250102T030405Z-s-1-0-1200.md": [
          "0123456789abcdef0123456789abcdef",
          "0123456789abcdef0123456789abcdef"
        ]
      },
      "last_consolidated_at": -5,
      "consumed_raw_ids": [
        "a",
        "b"
      ],
      "last_extraction_error": {
        "category": "api",
        "occurred_at": 1700000000
      },
      "last_consolidation_error": {
        "category": "lock_busy",
        "occurred_at": -9223372036854775808
      }
    },
    "project:app-0123456789abcdef01234567": {
      "learning": {
        "ineligible_ranges": 0,
        "abstentions": 0,
        "rejected_candidates": 0,
        "published_accounts": 0,
        "failed_attempts": 0
      },
      "consumed_raw_ids": []
    }
  },
  "recent_raw_files": {
    "global": [
      "20250102T030405Z-s-1-0-1200.md"
    ],
    "project:app-0123456789abcdef01234567": []
  }
}
)";

TEST(MemoryStateTest, WritesTheFileByteForByte) {
  auto state = MemoryState::parse_bytes(kFullState);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(state->sessions.at("s-1").last_content_hash, "ab\"c\\\n\x1f\xC3\xA9");
  EXPECT_EQ(state->sessions.at("s2").processed_byte, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(state->scopes.at("global").last_consolidation_error->occurred_at, std::numeric_limits<int64_t>::min());
  // Only the escape of U+00E9 is written differently: as the character itself.
  std::string expected(kFullState);
  expected.replace(expected.find("\\u00e9"), 6, "\xC3\xA9");
  EXPECT_EQ(state->to_json(), expected);
  EXPECT_EQ(MemoryState::parse_bytes(*state->to_json()).value(), *state);
}

TEST(MemoryStateTest, EmptyMembersAreWrittenInTheirShortForms) {
  MemoryState rebuilt;
  rebuilt.scopes["global"];
  EXPECT_EQ(rebuilt.to_json(), R"({
  "version": 2,
  "sessions": {},
  "scopes": {
    "global": {
      "learning": {
        "ineligible_ranges": 0,
        "abstentions": 0,
        "rejected_candidates": 0,
        "published_accounts": 0,
        "failed_attempts": 0
      },
      "consumed_raw_ids": []
    }
  },
  "recent_raw_files": {}
}
)");
  auto only_version = MemoryState::parse_bytes(" \n{\"version\":2}\t\r\n");
  ASSERT_TRUE(only_version.has_value());
  EXPECT_EQ(*only_version, MemoryState{});
  EXPECT_EQ(only_version->to_json(),
            "{\n  \"version\": 2,\n  \"sessions\": {},\n  \"scopes\": {},\n  \"recent_raw_files\": {}\n}\n");
}

TEST(MemoryStateTest, ReadsWhatTheWriterNeverWrites) {
  struct Case {
    std::string_view text;
    std::string_view written;  // the scopes member as written back, or the sessions member
  };
  const Case cases[] = {
      // Unknown members anywhere, and nulls for the optional ones.
      {R"({"future":[1,{"x":null}],"version":2,"scopes":{"global":{"next":1,"last_consolidated_at":null,
          "last_extraction_error":null,"last_consolidation_error":null}}})",
       R"("global": {"learning": {"ineligible_ranges": 0,"abstentions": 0,"rejected_candidates": 0,"published_accounts": 0,"failed_attempts": 0},"consumed_raw_ids": []})"},
      // A repeated map key keeps the later value; repeated consumed ids count once.
      {R"({"version":2,"scopes":{"global":{"consumed_raw_ids":["b","a","b"]},"global":{"consumed_raw_ids":["c","c"]}}})",
       R"("global": {"learning": {"ineligible_ranges": 0,"abstentions": 0,"rejected_candidates": 0,"published_accounts": 0,"failed_attempts": 0},"consumed_raw_ids": ["c"]})"},
      {R"({"version":2,"sessions":{"s":{"processed_byte":1,"last_byte_start":null,"last_content_hash":null,"x":0},"s":{"processed_byte":7}}})",
       R"("s": {"processed_byte": 7})"},
      // The array forms, in declaration order; trailing defaults may be left out.
      {R"([2,{"s":[3,1,"h"]}])", R"("s": {"processed_byte": 3,"last_byte_start": 1,"last_content_hash": "h"})"},
      {R"([2,{},{"global":[[1,2,3,4,5],{},{},9]}])",
       R"("global": {"learning": {"ineligible_ranges": 1,"abstentions": 2,"rejected_candidates": 3,"published_accounts": 4,"failed_attempts": 5},"last_consolidated_at": 9,"consumed_raw_ids": []})"},
  };
  auto flat = [](std::string text) {
    std::string out;
    bool after_newline = false;
    for (char c : text) {
      if (c == '\n') {
        after_newline = true;
        continue;
      }
      if (after_newline && c == ' ') continue;
      after_newline = false;
      out.push_back(c);
    }
    return out;
  };
  for (const auto& c : cases) {
    auto state = MemoryState::parse_bytes(c.text);
    ASSERT_TRUE(state.has_value()) << c.text << ": " << state.error().message();
    std::string written = flat(*state->to_json());
    EXPECT_NE(written.find(c.written), std::string::npos) << c.text << "\n" << written;
  }
}

TEST(MemoryStateTest, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":1})", "unsupported memory state version: 1"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {R"({"version":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 14"},
      {R"({"sessions":{}})", "missing field `version` at line 1 column 15"},
      {R"({"version":2,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":2} x)", "trailing characters at line 1 column 15"},
      {R"({"version":3,"sessions":{"s":{}}})", "missing field `processed_byte` at line 1 column 31"},
      {R"({"version":2,"sessions":{"s":{"processed_byte":1,"processed_byte":1}}})",
       "duplicate field `processed_byte` at line 1 column 65"},
      {R"({"version":2,"sessions":null})", "invalid type: null, expected a map at line 1 column 28"},
      {R"({"version":2,"sessions":{"s":{"processed_byte":null}}})",
       "invalid type: null, expected u64 at line 1 column 51"},
      {R"({"version":2,"scopes":{"g":{"learning":{}}}})", "missing field `ineligible_ranges` at line 1 column 41"},
      {R"({"version":2,"scopes":{"g":{"learning":{"ineligible_ranges":0,"rejected_candidates":0,"published_accounts":0}}}})",
       "missing field `abstentions` at line 1 column 109"},
      {R"({"version":2,"scopes":{"g":{"learning":null}}})",
       "invalid type: null, expected struct LearningCounts at line 1 column 43"},
      {R"({"version":2,"scopes":{"g":{"consumed_raw_ids":null}}})",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"({"version":2,"scopes":{"g":{"task_titles":null}}})",
       "invalid type: null, expected a map at line 1 column 46"},
      {R"({"version":2,"scopes":{"g":{"last_extraction_error":{"occurred_at":1}}}})",
       "missing field `category` at line 1 column 69"},
      {R"({"version":2,"scopes":{"g":{"last_extraction_error":{}}}})", "missing field `category` at line 1 column 54"},
      {R"({"version":2,"scopes":{"g":{"learning":{"ineligible_ranges":0,"ineligible_ranges":0}}}})",
       "duplicate field `ineligible_ranges` at line 1 column 81"},
      {R"({"version":2,"scopes":{"g":{"last_consolidation_error":{"category":"x","occurred_at":1,"category":"y"}}}})",
       "duplicate field `category` at line 1 column 97"},
      {R"({"version":2,"recent_raw_files":{"global":["a",1]}})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
      {R"([])", "invalid length 0, expected struct MemoryState with 4 elements at line 1 column 2"},
      {R"([2,{"s":[1]}])", "invalid length 1, expected struct MemorySessionState with 3 elements at line 1 column 11"},
      {R"([2,{},{"g":[]}])", "invalid length 3, expected struct MemoryScopeState with 7 elements at line 1 column 13"},
      // A malformed part wins over a wrong version.
      {R"({"version":7,"scopes":[]})", "invalid type: sequence, expected a map at line 1 column 22"},
  };
  for (const auto& c : cases) {
    auto state = MemoryState::parse_bytes(c.text);
    ASSERT_FALSE(state.has_value()) << c.text;
    EXPECT_EQ(state.error().message(), c.error) << c.text;
  }
  EXPECT_TRUE(MemoryState::parse_bytes(R"({"version":1})").error().is<MemoryError::UnsupportedStateVersion>());
  EXPECT_TRUE(MemoryState::parse_bytes(R"({"version":-1})").error().is<MemoryError::Json>());
}

TEST(MemoryStateTest, SessionsAdvanceOnlyForward) {
  MemoryState state;
  state.advance_session("s", 0, 100, "h1");
  EXPECT_EQ(state.sessions.at("s"), (MemorySessionState{100, 0, "h1"}));
  state.advance_session("s", 40, 100, "h2");
  EXPECT_EQ(state.sessions.at("s"), (MemorySessionState{100, 40, "h2"}));
  state.advance_session("s", 10, 99, "h3");
  EXPECT_EQ(state.sessions.at("s"), (MemorySessionState{100, 40, "h2"}));
  state.advance_session("t", 5, 0, "h4");
  EXPECT_EQ(state.sessions.at("t"), (MemorySessionState{0, 5, "h4"}));
}

}  // namespace
}  // namespace dovek_memory::state
