// Request-side messages as the server decodes them from a client frame: how occurrences merge,
// what a failing field leaves in the error path, the budget of nested levels, and the reply that
// a refused frame gets.

#include <gtest/gtest.h>

#include "dovek-protocol/v1/codec.h"

namespace dovek_protocol::v1 {

namespace {

namespace v1 = dovek_protocol::v1;
namespace pb = dovek_formats::protobuf;

// Reads pairs of hex digits with one separator after each, hence the step of 3: "42 00" gives the
// two bytes 42 and 00. The bound i + 1 lets the last pair stand without a separator.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 3)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// `body` as a length-delimited field `number` (any length).
std::string field(uint32_t number, const std::string& body) {
  // The writer puts the length in front of the body, so nested calls build nested messages from
  // the inside out: field(1, field(8, "")) is 0A 02 42 00.
  std::string out;
  pb::Writer w(out);
  w.key(number, pb::WireType::LengthDelimited);
  w.bytes(body);
  return out;
}

// A client frame body holding one Request whose body is `request`.
std::string in_request(const std::string& request) { return field(1, request); }

// Nested groups: all start tags, then as many end tags, so each end closes the innermost open one.
// groups(5, 2) is 2B 2B 2C 2C. The number must be 1 to 15, since a larger one needs a key of more
// than one byte and only one is pushed.
std::string groups(uint32_t number, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s.push_back(static_cast<char>(number << 3 | 3));
  for (int i = 0; i < depth; ++i) s.push_back(static_cast<char>(number << 3 | 4));
  return s;
}

TEST(RequestDecode, MergesOccurrences) {
  struct Case {
    const char* name;
    std::string body;  // a whole client frame body
    void (*check)(const v1::ClientFrame&);
  };
  // A request body here starts with the key of a field: 42 is field 8, the turn start, and 92 01
  // is the varint 146, field 18. in_request adds the frame's own key and length in front.
  const Case cases[] = {
      {"input twice: one TurnInput, attachments appended in order",
       in_request(unhex("42 11 12 08 12 01 68 1A 03 0A 01 61 12 05 1A 03 0A 01 62")),
       [](const v1::ClientFrame& f) {
         const auto& input = f.request()->turn_start_request()->input;
         ASSERT_TRUE(input);
         EXPECT_EQ(input->text, "h");
         ASSERT_EQ(input->attachments.size(), 2u);
         EXPECT_EQ(input->attachments[0].import_id, "a");
         EXPECT_EQ(input->attachments[1].import_id, "b");
       }},
      {"an empty method body decodes to its defaults", in_request(unhex("42 00")),
       [](const v1::ClientFrame& f) {
         // The key alone selects the method, so the pointer is set though no field was sent. The
         // input and model stay unset, while thread_id is simply empty.
         const auto* turn = f.request()->turn_start_request();
         ASSERT_TRUE(turn);
         EXPECT_EQ(turn->thread_id, "");
         EXPECT_FALSE(turn->input);
         EXPECT_FALSE(turn->model);
       }},
      {"a repeated map key keeps the later value; an entry without key is the empty key",
       in_request(unhex("92 01 1B 12 08 0A 01 6B 12 03 0A 01 78 12 08 0A 01 6B 12 03 0A 01 79 12 05 12 03 0A 01 7A")),
       [](const v1::ClientFrame& f) {
         const auto& answers = f.request()->user_input_respond_request()->answers;
         // Three entries but two keys: the second "k" replaces the whole value, so "x" is gone
         // rather than joined by "y".
         ASSERT_EQ(answers.size(), 2u);
         EXPECT_EQ(answers.at("k").answers, std::vector<std::string>{"y"});
         EXPECT_EQ(answers.at("").answers, std::vector<std::string>{"z"});
       }},
      {"another goal action replaces the GoalSet", in_request(unhex("F2 01 07 12 03 0A 01 6F 2A 00")),
       [](const v1::ClientFrame& f) {
         const auto* goal = f.request()->thread_goal_request();
         // 2A is field 5 with an empty body; choosing it drops the GoalSet that field 2 had
         // filled.
         EXPECT_EQ(goal->action.number(), v1::ThreadGoalRequest::kClear);
         EXPECT_FALSE(goal->set());
       }},
      {"the same goal action merges", in_request(unhex("F2 01 09 12 03 0A 01 6F 12 02 10 05")),
       [](const v1::ClientFrame& f) {
         const auto* set = f.request()->thread_goal_request()->set();
         ASSERT_TRUE(set);
         // Field 2 came twice, first with the objective and then with the token budget, and
         // neither occurrence wipes the other.
         EXPECT_EQ(set->objective, "o");
         EXPECT_EQ(set->token_budget, 5);
       }},
      {"an Error after a Credential holds the Error", unhex("12 09 12 03 0A 01 74 1A 02 08 03"),
       [](const v1::ClientFrame& f) {
         const auto* reply = f.credential_reply();
         ASSERT_TRUE(reply && reply->error());
         // Within a oneof the last member on the wire wins, here field 3 after field 2.
         EXPECT_FALSE(reply->credential());
         EXPECT_EQ(reply->error()->code, v1::ErrorCode::InvalidParams);
       }},
      {"workspace paths append", unhex("1A 09 0A 01 70 12 01 61 12 01 62"),
       [](const v1::ClientFrame& f) {
         EXPECT_EQ(f.parent_workspace_update()->id, "p");
         EXPECT_EQ(f.parent_workspace_update()->paths, (std::vector<std::string>{"a", "b"}));
       }},
      {"import content is bytes, not text", in_request(unhex("A2 03 04 22 02 FF FE")),
       [](const v1::ClientFrame& f) {
         // FF FE is not valid UTF-8; a string field would refuse it.
         EXPECT_EQ(f.request()->attachment_import_write_request()->content, unhex("FF FE"));
       }},
      {"a bool is any non-zero varint", in_request(unhex("12 02 18 02")),
       [](const v1::ClientFrame& f) { EXPECT_TRUE(f.request()->initialize_request()->interactive); }},
      {"effort twice merges, the later value wins", in_request(unhex("1A 08 2A 02 08 01 2A 02 08 03")),
       [](const v1::ClientFrame& f) {
         EXPECT_EQ(f.request()->thread_start_request()->effort->effort, v1::Effort::Low);
       }},
      {"an empty EffortSetting is present without a value", in_request(unhex("1A 02 2A 00")),
       [](const v1::ClientFrame& f) {
         const auto& effort = f.request()->thread_start_request()->effort;
         // Two levels of presence: the setting was sent, its value was not.
         ASSERT_TRUE(effort);
         EXPECT_FALSE(effort->effort);
         EXPECT_FALSE(f.request()->thread_start_request()->speed);
       }},
      {"speed 0 is present", in_request(unhex("1A 02 30 00 1A 00")),
       [](const v1::ClientFrame& f) { EXPECT_EQ(f.request()->thread_start_request()->speed, v1::Speed::Unspecified); }},
      {"enumerations keep unknown and negative numbers",
       in_request(unhex("1A 0F 10 63 58 FF FF FF FF FF FF FF FF FF 01 40 07")),
       [](const v1::ClientFrame& f) {
         // 10 63 is field 2 with 99. 58 is field 11, and its ten-byte varint is the 64-bit form of
         // -1. 40 07 is field 8 with 7.
         const auto* start = f.request()->thread_start_request();
         EXPECT_EQ(start->mode, v1::SessionMode{99});
         EXPECT_EQ(start->permission_mode, v1::PermissionMode{-1});
         EXPECT_EQ(start->backend, v1::Backend{7});
       }},
      {"int32 keeps the low 32 bits", in_request(unhex("52 06 10 81 80 80 80 10")),
       [](const v1::ClientFrame& f) {
         // 81 80 80 80 10 is 1 + 16 * 2^28 = 4294967297; its low 32 bits are 1, which is Approve.
         EXPECT_EQ(f.request()->approval_respond_request()->decision, v1::ApprovalDecision::Approve);
       }},
      {"undefined numbers of a message are skipped, groups too",
       in_request(unhex("EA 02 0C 22 01 78 3B 08 01 3C 0A 01 74 30 02")),
       [](const v1::ClientFrame& f) {
         // Skipped on the way are field 4, a string, and group 7 from 3B to 3C with the field
         // inside it. The fields after them are read as usual.
         const auto* fill = f.request()->browser_credential_fill_request();
         ASSERT_TRUE(fill);
         EXPECT_EQ(fill->thread_id, "t");
         EXPECT_EQ(fill->revision, 2);
       }},
      {"shutdown's field 1 is skipped", in_request(unhex("82 02 04 08 01 10 01")),
       [](const v1::ClientFrame& f) { EXPECT_TRUE(f.request()->server_shutdown_request()->upgrade); }},
      {"a field-less method skips its payload", in_request(unhex("72 02 08 01")),
       [](const v1::ClientFrame& f) { EXPECT_TRUE(f.request()->project_list_request()); }},
      {"a project scope with an empty folder", in_request(unhex("BA 02 06 12 04 08 02 12 00")),
       [](const v1::ClientFrame& f) {
         const auto* project = f.request()->prompt_catalog_request()->project();
         ASSERT_TRUE(project);
         EXPECT_EQ(project->backend, v1::Backend::Codex);
         EXPECT_EQ(project->cwd, "");
       }},
      {"a request read twice merges", unhex("0A 07 08 04 42 03 0A 01 74 0A 07 08 05 42 03 1A 01 6D"),
       [](const v1::ClientFrame& f) {
         // The second request overwrites the id, but the turn start is merged: thread_id comes
         // from the first occurrence and model from the second.
         EXPECT_EQ(f.request()->id, 5u);
         EXPECT_EQ(f.request()->turn_start_request()->thread_id, "t");
         EXPECT_EQ(f.request()->turn_start_request()->model, "m");
       }},
      {"an unknown frame member beside a request", unhex("22 01 00 0A 02 08 01"),
       [](const v1::ClientFrame& f) { EXPECT_EQ(f.request()->id, 1u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = pb::decode<v1::ClientFrame>(c.body);
    ASSERT_TRUE(frame) << frame.error().to_string();
    ASSERT_TRUE(frame->frame);
    // A failed ASSERT inside a check returns from that check alone, so the following cases still
    // run.
    c.check(*frame);
  }
}

TEST(RequestDecode, ErrorPaths) {
  const std::string P = "failed to decode Protobuf message: ";
  const std::string utf8 = "invalid string value: data is not UTF-8 encoded";
  // The tail of the path for a failure inside a request: the method's oneof, then the frame's. A
  // failure in another frame member has only the second pair.
  const std::string in_method = "Request.method: ClientFrame.frame: ";
  struct Case {
    std::string body;  // a whole client frame body
    std::string error;
  };
  // First case: 42 04 is a turn start of 4 bytes, 0A 02 its thread_id, and C3 needs a continuation
  // byte after it, which 28 is not. Running out has two causes: 42 02 0A 01 announces one byte of
  // string where the input ends, a buffer underflow; 42 03 0A 02 61 62 finds both string bytes but
  // ends after 4 where the message declared 3, so the delimited length is exceeded.
  const Case cases[] = {
      // Each failing field adds its pair, innermost first; oneofs and maps name themselves.
      {in_request(unhex("42 04 0A 02 C3 28")), "TurnStartRequest.thread_id: " + in_method + utf8},
      {in_request(unhex("42 07 12 05 1A 03 0A 01 FF")),
       "AttachmentImportRef.import_id: TurnInput.attachments: TurnStartRequest.input: " + in_method + utf8},
      {in_request(unhex("12 05 0A 03 12 01 FF")), "ClientInfo.version: InitializeRequest.client: " + in_method + utf8},
      {in_request(unhex("F2 01 05 12 03 0A 01 FF")),
       "GoalSet.objective: ThreadGoalRequest.action: " + in_method + utf8},
      {in_request(unhex("F2 01 03 32 01 FF")), "ThreadGoalRequest.action: " + in_method + utf8},
      {in_request(unhex("F2 01 04 1A 01 08 01")),
       "ThreadGoalRequest.action: " + in_method + "delimited length exceeded"},
      {in_request(unhex("82 01 05 32 03 0A 01 FF")),
       "SessionFiling.project_id: SessionChangeRequest.change: " + in_method + utf8},
      {in_request(unhex("BA 02 03 0A 01 FF")), "PromptCatalogRequest.scope: " + in_method + utf8},
      {in_request(unhex("BA 02 04 12 02 0A 00")),
       "PromptCatalogProject.backend: PromptCatalogRequest.scope: " + in_method +
           "invalid wire type: LengthDelimited (expected Varint)"},
      // A scope member cut short by the end of the frame: the whole frame fails.
      {in_request(unhex("BA 02 05 0A 01 61 12 05")), "PromptCatalogRequest.scope: " + in_method + "buffer underflow"},
      {in_request(unhex("92 01 07 12 05 12 03 0A 01 FF")),
       "UserInputAnswer.answers: UserInputRespondRequest.answers: " + in_method + utf8},
      {in_request(unhex("92 01 05 12 03 0A 01 FF")), "UserInputRespondRequest.answers: " + in_method + utf8},
      {in_request(unhex("92 01 04 12 02 10 00")),
       "UserInputRespondRequest.answers: " + in_method + "invalid wire type: Varint (expected LengthDelimited)"},
      {in_request(unhex("A2 03 04 12 02 FF FE")), "AttachmentImportWriteRequest.import_id: " + in_method + utf8},
      {in_request(unhex("9A 03 05 1A 02 18 80 01")),
       "AttachmentImportBeginRequest.metadata: " + in_method + "delimited length exceeded"},
      {unhex("12 05 12 03 0A 01 FF"), "Credential.access_token: CredentialReply.outcome: ClientFrame.frame: " + utf8},
      {unhex("12 04 1A 02 0A 00"),
       "Error.code: CredentialReply.outcome: ClientFrame.frame: invalid wire type: LengthDelimited (expected Varint)"},
      {unhex("1A 03 12 01 FF"), "ParentWorkspaceUpdate.paths: ClientFrame.frame: " + utf8},
      // Framing and skipping failures add no pair of their own.
      {in_request(unhex("42 05 0A")), in_method + "buffer underflow"},
      {in_request(unhex("42 01 24")), in_method + "unexpected end group tag"},
      {in_request(unhex("42 01 0C")),
       "TurnStartRequest.thread_id: " + in_method + "invalid wire type: EndGroup (expected LengthDelimited)"},
      {in_request(unhex("42 05 80 80 80 80 10")), in_method + "invalid key value: 4294967296"},
      {in_request(unhex("42 01 0E")), in_method + "invalid wire type value: 6"},
      {in_request(unhex("42 01 02")), in_method + "invalid tag value: 0"},
      {in_request(unhex("42 02 2B 0C")), in_method + "unexpected end group tag"},
      {in_request(unhex("42 03 29 00 00")), in_method + "buffer underflow"},
      {in_request(unhex("52 01 10")), "ApprovalRespondRequest.decision: " + in_method + "invalid varint"},
      {in_request(unhex("42 02 0A 01")), "TurnStartRequest.thread_id: " + in_method + "buffer underflow"},
      // The string fits the frame but runs past its message: the message's own framing fails.
      {in_request(unhex("42 03 0A 02 61 62")), in_method + "delimited length exceeded"},
  };
  for (const Case& c : cases) {
    auto r = pb::decode<v1::ClientFrame>(c.body);
    ASSERT_FALSE(r) << testing::PrintToString(c.body);
    // The whole text is compared, so the cause is checked together with the order of the pairs.
    EXPECT_EQ(r.error().to_string(), P + c.error) << testing::PrintToString(c.body);
  }
}

// Unknown groups cost one level each, counted from the level of the message they sit in.
TEST(RequestDecode, NestingBudgetByLevel) {
  const std::string P = "failed to decode Protobuf message: ";
  struct Case {
    std::string (*body)(int);  // a client frame body with `n` nested unknown groups
    int budget;                // deepest that still decodes
    std::string path;
  };
  // Every field() around the groups, and the one in in_request, takes a level: budget plus
  // wrappers is 100 in each row. The first row has two, Request and turn start, so 98; the input
  // adds a third, so 97. A map entry takes a level as a message does, and its value another,
  // though the value adds no pair to the path.
  const Case cases[] = {
      {[](int n) { return in_request(field(8, groups(4, n))); }, 98, "Request.method: ClientFrame.frame: "},
      {[](int n) { return in_request(field(8, field(2, groups(5, n)))); }, 97,
       "TurnStartRequest.input: Request.method: ClientFrame.frame: "},
      {[](int n) { return in_request(field(8, field(2, field(3, groups(5, n))))); }, 96,
       "TurnInput.attachments: TurnStartRequest.input: Request.method: ClientFrame.frame: "},
      {[](int n) { return in_request(field(39, field(2, groups(5, n)))); }, 97,
       "PromptCatalogRequest.scope: Request.method: ClientFrame.frame: "},
      {[](int n) { return in_request(field(18, field(2, groups(5, n)))); }, 97,
       "UserInputRespondRequest.answers: Request.method: ClientFrame.frame: "},
      {[](int n) { return in_request(field(18, field(2, field(2, groups(5, n))))); }, 96,
       "UserInputRespondRequest.answers: Request.method: ClientFrame.frame: "},
      {[](int n) { return field(2, field(2, groups(5, n))); }, 98, "CredentialReply.outcome: ClientFrame.frame: "},
      {[](int n) { return field(3, groups(5, n)); }, 99, "ClientFrame.frame: "},
  };
  for (const Case& c : cases) {
    // Both sides of the limit are tried, so a shift by one in either direction fails.
    EXPECT_TRUE(pb::decode<v1::ClientFrame>(c.body(c.budget))) << c.path;
    auto over = pb::decode<v1::ClientFrame>(c.body(c.budget + 1));
    ASSERT_FALSE(over) << c.path;
    // The groups add no pair of their own, however deep they go: the path names just the fields
    // around them.
    EXPECT_EQ(over.error().to_string(), P + c.path + "recursion limit reached");
  }
}

// A refused body gets the fixed reply and the next frame of the stream is read as usual.
TEST(RequestDecode, RefusedFrameGetsTheReplyAndReadingGoesOn) {
  // 00 00 00 1C is the body length, 28. Inside, 0A 1A opens a response of 26 bytes, 12 18 an error
  // of 24, 08 01 is the code InvalidRequest, and 12 14 announces the 20 characters of the message.
  const std::string reply = unhex("00 00 00 1C 0A 1A 12 18 08 01 12 14") + "invalid client frame";
  EXPECT_EQ(*v1::encode_frame(v1::invalid_client_frame_reply()), reply);
  // An empty body holds no frame member and is refused with the same reply.
  EXPECT_EQ(*v1::encode_frame(v1::accept_client_frame("").error()), reply);

  // Good, malformed, only an unknown field, a failure after a good Request, good. (A zero length
  // prefix never gets here: the frame reader refuses it before any decoding.)
  std::string wire;
  // In the fourth body the first Request is complete with id 2, but the second one's method
  // announces 5 bytes where none are left, so the whole frame is refused and id 2 does not show up
  // in the outcome.
  for (const std::string& body : {unhex("0A 02 08 01"), unhex("0A 01 0C"), unhex("38 01"),
                                  unhex("0A 02 08 02 0A 02 42 05"), unhex("0A 04 08 03 4A 00")}) {
    // The prefix is four bytes, highest first; these bodies are short enough for the last byte to
    // hold the whole size.
    wire += std::string{0, 0, 0, static_cast<char>(body.size())} + body;
  }
  dovek_rpc::MemoryStream in(wire, 3);
  std::vector<std::string> outcome;
  for (;;) {
    // Two layers: the outer result fails when the stream cannot be read as frames, and an empty
    // inner value ends the loop.
    auto body = dovek_rpc::read_frame(in);
    ASSERT_TRUE(body);
    if (!*body) break;
    auto frame = v1::accept_client_frame(**body);
    if (frame) outcome.push_back("request " + std::to_string(frame->request()->id));
    else outcome.push_back(*v1::encode_frame(frame.error()) == reply ? "reply" : "other");
  }
  // One entry per frame, and request 3 at the end shows that the refusals did not shift the reader
  // off the frame borders.
  EXPECT_EQ(outcome, (std::vector<std::string>{"request 1", "reply", "reply", "reply", "request 3"}));
}

}  // namespace

}  // namespace dovek_protocol::v1
