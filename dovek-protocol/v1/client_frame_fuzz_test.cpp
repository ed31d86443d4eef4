// The fuzz target's checks over seeded mutations of well-formed frames, so that every test run
// exercises them (scripts/fuzz-client-frame runs the real fuzzer).

#include <gtest/gtest.h>

#include <random>

#include "dovek-protocol/v1/client_frame_fuzz.cpp"  // NOLINT: the target's entry point itself

namespace dovek_protocol::v1 {

namespace {

// The input holds a turn start with text and an attachment, a map answer and a credential reply,
// so edits land in nested blocks, a map entry and plain strings.
TEST(ClientFrameFuzz, SeededMutations) {
  namespace v1 = dovek_protocol::v1;
  std::vector<std::string> seeds;
  v1::ClientFrame start;
  auto& turn = start.set_request().set_turn_start_request();
  turn.thread_id = "t";
  auto& input = turn.input.emplace();
  input.text = "hello";
  input.attachments.emplace_back().import_id = "i";
  seeds.push_back(*v1::encode_frame(start));
  v1::ClientFrame answer;
  auto& respond = answer.set_request().set_user_input_respond_request();
  respond.answers["q"].answers = {"a", "b"};
  seeds.push_back(*v1::encode_frame(answer));
  v1::ClientFrame reply;
  reply.set_credential_reply().set_credential().access_token = "x";
  seeds.push_back(*v1::encode_frame(reply));

  // The standard fixes the output of mt19937 for a given seed, so a failure repeats on the next
  // run.
  const uint32_t seed = 15;
  RecordProperty("seed", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Two frames stand end to end. Nine rounds in a row give the nine ordered pairs of the three
    // seeds: i = 5 gives seeds[2] + seeds[1].
    std::string s = seeds[i % seeds.size()] + seeds[(i / 3) % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase or a cut at 0 can empty the string; the check stops the loop before rng() % 0.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(rng()));
          break;
        case 2:
          s.erase(at, 1);
          break;
        default:
          s.resize(at);
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace

}  // namespace dovek_protocol::v1
