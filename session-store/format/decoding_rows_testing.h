#pragma once

// Transcript lines on which other readers of the format could decide otherwise, with what the one
// decoder decides; the tests of every reader that uses the decoder go through them.

#include <string>
#include <string_view>
#include <vector>

namespace dovek_session_store::format::decoding_testing {

// What a header names; a server resumes only a session whose header fits its file and config.
struct HeaderFields {
  std::string id = "s1";
  std::string cwd = "/tmp";
  std::string provider = "p";
  std::string model = "m";
};

struct DecodingRow {
  const char* name;
  std::string text;  // one line, without its newline
  bool decodes;
  bool header;                    // a first line of its own: a session header
  std::string message_part = {};  // a part of the decoder's message, for some failures
};

inline std::string ts_line(std::string_view kind_and_data) {
  return R"({"ts":"2026-01-01T00:00:00Z",)" + std::string(kind_and_data) + "}";
}

inline std::string meta_data(const HeaderFields& h) {
  return R"({"profile":"dovek","forked_from":null,"id":")" + h.id + R"(","owner_account_id":null,"model_provider":")" +
         h.provider + R"(","model":")" + h.model + R"(","cli_version":"0.1.116","created_at":0,"cwd":")" + h.cwd +
         "\"}";
}

// An assistant line whose tool call arguments make the line `levels` deep, the line's object the
// first level.
inline std::string nested_line(int levels) {
  return ts_line(R"("kind":"assistant","data":{"text":"","tool_calls":[{"call_id":"c","name":"n","arguments":)" +
                 std::string(levels - 4, '[') + std::string(levels - 4, ']') + "}]}");
}

inline std::vector<DecodingRow> decoding_rows(const HeaderFields& h = {}) {
  const std::string meta = meta_data(h);
  const std::string named = R"("id":")" + h.id + R"(","model_provider":")" + h.provider + R"(","model":")" + h.model +
                            R"(","cli_version":"v","created_at":0,"cwd":")" + h.cwd + "\"";
  const std::string array_head =
      R"(["dovek",null,")" + h.id + R"(",null,")" + h.provider + R"(",")" + h.model + R"(","0.1.116",0)";
  return {
      {"meta object", ts_line(R"("kind":"meta","data":)" + meta), true, true},
      {"kind as its index fails", ts_line(R"("kind":3,"data":)" + meta), false, true},
      {"user kind as its index fails", ts_line(R"("kind":6,"data":{"text":"a","agent_messages":[]})"), false, false},
      {"user data as an array fails", ts_line(R"("kind":"user","data":[false,"hi",[],[],[],[]])"), false, false},
      {"meta as an array of nine", ts_line(R"("kind":"meta","data":)" + array_head + R"(,")" + h.cwd + "\"]"), true,
       true},
      {"meta as an array of eight fails", ts_line(R"("kind":"meta","data":)" + array_head + "]"), false, true},
      {"127 levels", nested_line(127), true, false},
      {"128 levels fail", nested_line(128), false, false, "recursion limit exceeded"},
      {"profile build fails", ts_line(R"("kind":"meta","data":{"profile":"build",)" + named + "}"), false, true},
      {"profile ask", ts_line(R"("kind":"meta","data":{"profile":"ask",)" + named + "}"), true, true},
      {"profile absent", ts_line(R"("kind":"meta","data":{)" + named + "}"), true, true},
      {"repeated key inside arguments, last wins",
       ts_line(R"("kind":"assistant","data":{"text":"","tool_calls":[{"call_id":"c","name":"n","arguments":)"
               R"({"a":1,"a":2}}]})"),
       true, false},
      {"repeated declared field fails", ts_line(R"("kind":"user","data":{"text":"a","text":"b","agent_messages":[]})"),
       false, false},
      {"external event by index", ts_line(R"("kind":"external","data":{"event":4,"text":"hi"})"), true, false},
      {"external event by name", ts_line(R"("kind":"external","data":{"text":"hi","event":"user"})"), true, false},
      {"external event misspelled fails", ts_line(R"("kind":"external","data":{"event":"User","text":"hi"})"), false,
       false},
      {"data before kind", ts_line(R"("data":)" + meta + R"(,"kind":"meta")"), true, true},
      {"turn_complete with empty object fails", ts_line(R"("kind":"turn_complete","data":{})"), false, false},
      {"second object on the line fails", ts_line(R"("kind":"turn_complete")") + "{}", false, false},
  };
}

}  // namespace dovek_session_store::format::decoding_testing
