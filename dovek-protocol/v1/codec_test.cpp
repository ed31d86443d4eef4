/*
 * Pins the wire format byte for byte: messages are built with the generated setters, encoded and
 * compared with literal bytes, and literal bytes are decoded to check merging, skipping, open
 * enumerations and error texts. pb::encode and pb::decode work on a bare message, while
 * v1::encode_frame puts a four-byte big-endian body length in front. Whole frames therefore lose
 * their first four bytes before they go to a decoder.
 */
#include "dovek-protocol/v1/codec.h"

#include <gtest/gtest.h>

namespace dovek_protocol::v1 {

namespace {

namespace v1 = dovek_protocol::v1;
namespace pb = dovek_formats::protobuf;
using dovek_rpc::FrameError;

// Taking ints lets values above 0x7F and characters such as 'p' stand in one list, and pushing
// byte by byte keeps the zeros.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Success gives the empty string, so an empty expected error means that the body must decode.
template <class T>
std::string decode_error(const std::string& body) {
  auto r = pb::decode<T>(body);
  return r ? "" : r.error().to_string();
}

// Worked examples of whole frames as the server writes them.
TEST(Golden, ServerFrames) {
  v1::ServerFrame accepted;
  auto& response = accepted.set_response();
  response.id = 7;
  response.set_accepted().accepted = true;
  // Eight body bytes: 0A 06 opens field 1, the response; 08 07 is id 7; 4A 02 opens field 9,
  // accepted, and 08 01 sets its flag.
  EXPECT_EQ(*v1::encode_frame(accepted), bytes({0, 0, 0, 8, 0x0A, 6, 0x08, 7, 0x4A, 2, 0x08, 1}));

  v1::ServerFrame bare;
  // A member that is set but holds only defaults still writes its key and a zero length. That
  // keeps it apart from a frame with no member, which encode_frame refuses as Empty below.
  bare.set_response();
  EXPECT_EQ(*v1::encode_frame(bare), bytes({0, 0, 0, 2, 0x0A, 0}));
  v1::ServerFrame note;
  note.set_notification();
  EXPECT_EQ(*v1::encode_frame(note), bytes({0, 0, 0, 2, 0x12, 0}));
  EXPECT_EQ(v1::encode_frame(v1::ServerFrame{}).error(), FrameError::Empty);
  EXPECT_EQ(v1::encode_frame(v1::ClientFrame{}).error(), FrameError::Empty);

  v1::ServerFrame updated;
  auto& u = updated.set_parent_workspace_updated();
  u.id = "p";
  u.set_accepted();
  EXPECT_EQ(*v1::encode_frame(updated), bytes({0, 0, 0, 7, 0x22, 5, 0x0A, 1, 'p', 0x12, 0}));

  v1::ServerFrame credential;
  auto& c = credential.set_credential_request();
  c.id = "c";
  c.auth_epoch = 2;
  // An empty stale_token is present and writes 1A 00; after the reset nothing is written and the
  // block shrinks from 7 bytes to 5.
  c.stale_token = "";
  EXPECT_EQ(*v1::encode_frame(credential), bytes({0, 0, 0, 9, 0x1A, 7, 0x0A, 1, 'c', 0x10, 2, 0x1A, 0}));
  c.stale_token.reset();
  EXPECT_EQ(*v1::encode_frame(credential), bytes({0, 0, 0, 7, 0x1A, 5, 0x0A, 1, 'c', 0x10, 2}));
}

// A frame's body is the message's encoding whatever the sizes of its nested blocks: lengths of
// one and two bytes at each level put in after their blocks, and lengths of up to three bytes in
// frames past the size up to which that is done.
TEST(Golden, NestedLengthsOfEverySize) {
  // 127 and 128, like 16'383 and 16'384, lie on either side of the point where the text's own
  // length grows by a byte; the enclosing blocks cross it at smaller texts. Only 70'000 gives a
  // body above 65'535, which makes the second prefix byte nonzero.
  for (size_t text : {0u, 1u, 100u, 115u, 116u, 127u, 128u, 300u, 16'300u, 16'383u, 16'384u, 17'000u, 70'000u}) {
    v1::ServerFrame frame;
    frame.set_notification().set_turn_event_notification() = v1::TurnEventNotification{
        .thread_id = "6e5d4c3b-2a1f-4e0d-9c8b-000000000001", .turn_id = "turn-1", .event = std::nullopt};
    frame.notification()->turn_event_notification()->event.emplace().set_assistant_text().text = std::string(text, 'x');
    std::string body;
    pb::encode_to(frame, body);
    auto framed = v1::encode_frame(frame);
    ASSERT_TRUE(framed) << text;
    const size_t n = body.size();
    EXPECT_EQ(framed->substr(0, 4), bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF),
                                           static_cast<int>((n >> 8) & 0xFF), static_cast<int>(n & 0xFF)}))
        << text;
    EXPECT_EQ(framed->substr(4), body) << text;
    auto back = v1::decode_server_frame(framed->substr(4));
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->notification()->turn_event_notification()->event->assistant_text()->text.size(), text);
  }
}

TEST(Golden, MessageBytes) {
  // Field-less requests: the key and a zero length; tags 33 and 38 take two key bytes.
  v1::Request r;
  r.set_project_list_request();
  EXPECT_EQ(pb::encode(r), bytes({0x72, 0}));
  // Setting another method replaces the one before, so one key is written. 8A 02 is 0x0A + 2 * 128
  // = 266 = 33 * 8 + 2: field 33, length-delimited.
  r.set_model_catalog_request();
  EXPECT_EQ(pb::encode(r), bytes({0x8A, 0x02, 0}));
  r.set_server_retire_request();
  EXPECT_EQ(pb::encode(r), bytes({0xB2, 0x02, 0}));
  EXPECT_EQ(pb::decode<v1::Request>(bytes({0xB2, 0x02, 0}))->method.number(), v1::Request::kServerRetireRequest);

  v1::InitializeResponse init;
  init.supported_speeds = {v1::Speed::Standard, v1::Speed::Fast, v1::Speed::UltraFast};
  EXPECT_EQ(pb::encode(init), bytes({0x52, 3, 1, 2, 3}));

  v1::InitializeRequest hello;
  hello.client.emplace().name = "t";
  EXPECT_EQ(pb::encode(hello), bytes({0x0A, 3, 0x0A, 1, 't'}));
  EXPECT_EQ(pb::encode(v1::InitializeRequest{}), "");
  v1::ClientInfo info;
  info.version = "";
  EXPECT_EQ(pb::encode(info), bytes({0x12, 0}));
  EXPECT_FALSE(pb::decode<v1::ClientInfo>("")->version);
  EXPECT_EQ(pb::decode<v1::ClientInfo>(bytes({0x12, 0}))->version, "");

  v1::Error error;
  // -1 is sign-extended to 64 bits before it is written, so the varint takes ten bytes: nine FF
  // and a final 01.
  error.code = static_cast<v1::ErrorCode>(-1);
  EXPECT_EQ(pb::encode(error), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(static_cast<int32_t>(pb::decode<v1::Error>(pb::encode(error))->code), -1);
  EXPECT_EQ(pb::encode(v1::Error{}), "");

  // A oneof is written at the place of its lowest member.
  auto started = pb::decode<v1::TurnStarted>(bytes({0x48, 5, 0x52, 0}));
  ASSERT_TRUE(started);
  // Field 9 was read first, but the set member, field 10, is written ahead of it. Re-encoding
  // decoded bytes need not give them back in the same order.
  EXPECT_EQ(pb::encode(*started), bytes({0x52, 0, 0x48, 5}));
  auto item = pb::decode<v1::HistoryItem>(bytes({0x58, 5, 0x62, 0}));
  ASSERT_TRUE(item);
  EXPECT_EQ(pb::encode(*item), bytes({0x62, 0, 0x58, 5}));
  v1::HistoryItem usage;
  usage.set_session_usage();
  usage.created_at_unix_ms = 0;
  EXPECT_EQ(pb::encode(usage), bytes({0x52, 0, 0x58, 0}));
}

// What a client writes: a whole steering frame, and the presence rules of the request writers.
TEST(Golden, ClientWrites) {
  v1::ClientFrame steer;
  auto& request = steer.set_request();
  request.id = 7;
  auto& s = request.set_turn_steer_request();
  s.thread_id = "t";
  s.input.emplace().text = "hi";
  s.queue_next_turn = true;
  // The body is 0x12 = 18 bytes: 0A 10 opens a 16-byte request with 2 bytes for id 7, 3 for key AA
  // 01 (field 21) and length 0B, and 11 for the steer request. Those are 3 for the thread, 6 for
  // the input and 2 for the flag; the unset turn_id adds nothing.
  const std::string frame =
      bytes({0, 0, 0, 0x12, 0x0A, 0x10, 0x08, 7, 0xAA, 0x01, 0x0B, 0x0A, 1, 't', 0x1A, 4, 0x12, 2, 'h', 'i', 0x20, 1});
  EXPECT_EQ(*v1::encode_frame(steer), frame);
  auto back = v1::decode_client_frame(frame.substr(4));
  ASSERT_TRUE(back && back->request() && back->request()->turn_steer_request());
  EXPECT_FALSE(back->request()->turn_steer_request()->turn_id);
  EXPECT_EQ(back->request()->turn_steer_request()->input->text, "hi");

  v1::Request r;
  r.set_approval_respond_request();
  EXPECT_EQ(pb::encode(r), bytes({0x52, 0}));
  r.set_approval_respond_request().decision = v1::ApprovalDecision{-1};
  EXPECT_EQ(pb::encode(r), bytes({0x52, 11, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));

  v1::AttachmentImportCancelRequest cancel;
  cancel.input_id = "i";
  cancel.import_id = "";
  EXPECT_EQ(pb::encode(cancel), bytes({0x0A, 1, 'i', 0x12, 0}));
  cancel.import_id.reset();
  EXPECT_EQ(pb::encode(cancel), bytes({0x0A, 1, 'i'}));

  v1::TurnInput input;
  input.attachments.resize(2);
  EXPECT_EQ(pb::encode(input), bytes({0x1A, 0, 0x1A, 0}));

  v1::UserInputRespondRequest answer;
  // operator[] creates the entry. Its empty key and default value are both left out, yet the entry
  // itself is written as 12 00.
  answer.answers[""];
  EXPECT_EQ(pb::encode(answer), bytes({0x12, 0}));

  v1::ThreadSettingsUpdateRequest settings;
  // speed has presence, so the zero value is sent when set; the reset below takes the field off
  // the wire.
  settings.speed = v1::Speed::Unspecified;
  EXPECT_EQ(pb::encode(settings), bytes({0x20, 0}));
  settings.speed.reset();
  EXPECT_EQ(pb::encode(settings), "");
}

TEST(Golden, OutboundMembers) {
  v1::Response response;
  response.id = 1;
  response.set_error();
  EXPECT_EQ(pb::encode(response), bytes({0x08, 1, 0x12, 0}));
  // The new result replaces the error while id stays. 8A 01 is 138 = 17 * 8 + 2, so field 17.
  response.set_shell_processes();
  EXPECT_EQ(pb::encode(response), bytes({0x08, 1, 0x8A, 0x01, 0}));
  response.set_attachment_import_progress();
  EXPECT_EQ(pb::encode(response), bytes({0x08, 1, 0x82, 0x02, 0}));

  v1::TurnEventNotification event;
  event.event.emplace();
  EXPECT_EQ(pb::encode(event), bytes({0x1A, 0}));
  event.event->set_reasoning_done();
  EXPECT_EQ(pb::encode(event), bytes({0x1A, 2, 0x1A, 0}));

  v1::Notification started;
  started.set_thread_started();
  EXPECT_EQ(pb::encode(started), bytes({0x0A, 0}));
  v1::TurnStarted goal;
  goal.set_goal_turn();
  EXPECT_EQ(pb::encode(goal), bytes({0x2A, 0}));

  v1::ApprovalRequest capture;
  capture.set_computer_capture().tool = "t";
  v1::ApprovalRequest control;
  control.set_computer_control().tool = "t";
  // Both bodies are the same three bytes 0A 01 't'; the key alone tells them apart, 2A for field 5
  // and 32 for field 6.
  EXPECT_EQ(pb::encode(capture), bytes({0x2A, 3, 0x0A, 1, 't'}));
  EXPECT_EQ(pb::encode(control), bytes({0x32, 3, 0x0A, 1, 't'}));
  EXPECT_EQ(pb::decode<v1::ApprovalRequest>(pb::encode(control))->kind.number(), v1::ApprovalRequest::kComputerControl);
}

TEST(Merge, Rules) {
  // The last method wins; the same method read twice merges.
  auto r = pb::decode<v1::Request>(bytes({0x42, 3, 0x0A, 1, 'a', 0x4A, 0}));
  EXPECT_EQ(r->method.number(), v1::Request::kTurnInterruptRequest);
  // Both blocks carry key 42, field 8: the first brings only thread_id, the second only model.
  // Replacing instead of merging would lose "a".
  r = pb::decode<v1::Request>(bytes({0x42, 3, 0x0A, 1, 'a', 0x42, 3, 0x1A, 1, 'm'}));
  ASSERT_TRUE(r->turn_start_request());
  EXPECT_EQ(r->turn_start_request()->thread_id, "a");
  EXPECT_EQ(r->turn_start_request()->model, "m");

  // Three canvas operations, one message type.
  EXPECT_EQ(pb::decode<v1::Request>(bytes({0xFA, 0x02, 0}))->method.number(), 47u);
  // number() is the field number: 82 03 is 2 + 3 * 128 = 386 = 48 * 8 + 2. The shared message type
  // alone could not tell which operation was asked for.
  EXPECT_EQ(pb::decode<v1::Request>(bytes({0x82, 0x03, 0}))->method.number(), 48u);
  EXPECT_EQ(pb::decode<v1::Request>(bytes({0x8A, 0x03, 0}))->method.number(), 49u);

  // Packed and unpacked, mixed, append in order.
  auto init = pb::decode<v1::InitializeResponse>(bytes({0x52, 2, 1, 2, 0x50, 3}));
  EXPECT_EQ(init->supported_speeds,
            (std::vector<v1::Speed>{v1::Speed::Standard, v1::Speed::Fast, v1::Speed::UltraFast}));

  // Unknown numbers are skipped and dropped: every wire type, then a known field.
  auto p = pb::decode<v1::Project>(bytes(
      {0x30, 1, 0x39, 1, 2, 3, 4, 5, 6, 7, 8, 0x42, 1, 'x', 0x4B, 0x08, 1, 0x4C, 0x55, 1, 2, 3, 4, 0x0A, 1, 'k'}));
  // Skipped are field 6 as a varint, 7 as eight bytes, 8 as a block, 9 as a group and 10 as four
  // bytes. The 08 01 inside the group goes with it and must not be taken for a field of Project.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "k");
  EXPECT_EQ(pb::encode(*p), bytes({0x0A, 1, 'k'}));

  // Notification event 20, Response result 34: no member.
  EXPECT_FALSE(pb::decode<v1::Notification>(bytes({0xA2, 0x01, 0}))->event);
  auto resp = pb::decode<v1::Response>(bytes({0x08, 3, 0x92, 0x02, 0}));
  EXPECT_EQ(resp->id, 3u);
  EXPECT_FALSE(resp->result);

  // The frame's member read last is the value.
  auto frame = v1::decode_client_frame(bytes({0x0A, 0, 0x12, 0}));
  EXPECT_EQ(frame->frame.number(), v1::ClientFrame::kCredentialReply);

  // Bytes that are not UTF-8 travel as bytes.
  v1::ImageFileBody image;
  image.data = bytes({0xFF, 0xFE});
  EXPECT_EQ(pb::decode<v1::ImageFileBody>(pb::encode(image))->data, image.data);
}

// Enumerations are open: a number no value lists, negative ones too, decodes as it came, is told
// apart from the listed values and writes back the same bytes.
TEST(Decode, UnlistedEnumerationNumbersSurvive) {
  // Each body must come back unchanged, so a row with two fields lists them in field order. The
  // last row shows that effort has presence, as its zero is written again.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"mode 9", bytes({0x20, 9})},
      {"mode -2", bytes({0x20, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"speed 5, then plan mode", bytes({0x18, 5, 0x20, 2})},
      {"effort present as the unset 0", bytes({0x10, 0})},
  };
  for (const auto& c : cases) {
    auto w = pb::decode<v1::ThreadSettings>(c.body);
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(pb::encode(*w), c.body) << c.name;
  }
  // Depends on the row order above: index 1 is mode -2.
  auto w = pb::decode<v1::ThreadSettings>(cases[1].body);
  EXPECT_EQ(v1::number(w->mode), -2);
  EXPECT_FALSE(v1::known(w->mode));
  auto init = pb::decode<v1::InitializeResponse>(bytes({0x52, 3, 0, 2, 4}));
  ASSERT_TRUE(init);
  EXPECT_EQ(init->supported_speeds, (std::vector<v1::Speed>{v1::Speed::Unspecified, v1::Speed::Fast, v1::Speed{4}}));
  EXPECT_EQ(pb::encode(*init), bytes({0x52, 3, 0, 2, 4}));
  EXPECT_FALSE(v1::known(init->supported_speeds[0])) << "the unset 0 is no listed value";
  EXPECT_TRUE(v1::known(init->supported_speeds[1]));
  EXPECT_FALSE(v1::known(init->supported_speeds[2]));
}

// Malformed envelopes: bytes of a client frame body -> the decoder's exact text.
TEST(Decode, ErrorTable) {
  const std::string P = "failed to decode Protobuf message: ";
  struct Case {
    std::string body;
    std::string error;
  };
  // The nesting limit is 100: that many open groups decode, one more does not.
  std::string groups100, groups101;
  for (int i = 0; i < 100; ++i) groups100 += "\x3b";  // field 7, start group
  for (int i = 0; i < 100; ++i) groups100 += "\x3c";
  groups101 = "\x3b" + groups100 + "\x3c";
  // The request block itself uses one level, so 99 groups inside it still decode and 100 do not.
  std::string in_request99, in_request100;
  for (int i = 0; i < 99; ++i) in_request99 += "\xfb\x07";  // field 127, start group
  for (int i = 0; i < 99; ++i) in_request99 += "\xfc\x07";
  in_request100 = "\xfb\x07" + in_request99 + "\xfc\x07";
  auto request = [](const std::string& b) { return bytes({0x0A, static_cast<int>(b.size())}) + b; };
  // Writes the length as a two-byte varint, enough for 16'383 bytes. in_request99 has 99 * 4 = 396
  // bytes: the low seven bits are 12, which gives 8C, and 396 >> 7 is 3.
  auto request_long = [](const std::string& b) {
    return bytes({0x0A, static_cast<int>(b.size() & 0x7F) | 0x80, static_cast<int>(b.size() >> 7)}) + b;
  };
  // Errors name the innermost field first. In a request, 0C is an end group on the known field 1
  // and is reported by name; E4 03 is one on the unknown field 60 and is merely unexpected. A
  // group must end with its own number: 3B opens field 7, 44 closes field 8. Five 80 bytes and 01
  // make 2 to the 35th, too large for a key. 0A 05 08 promises more bytes than there are, whereas
  // in 0A 01 08 07 the value lies past the block's one byte.
  const Case cases[] = {
      {groups100, ""},
      {groups101, P + "recursion limit reached"},
      {request_long(in_request99), ""},
      {request_long(in_request100), P + "ClientFrame.frame: recursion limit reached"},
      {request(bytes({0x0C})), P + "Request.id: ClientFrame.frame: invalid wire type: EndGroup (expected Varint)"},
      {request(bytes({0xE4, 0x03})), P + "ClientFrame.frame: unexpected end group tag"},
      {bytes({0x3C}), P + "unexpected end group tag"},
      {bytes({0x3B, 0x44}), P + "unexpected end group tag"},
      {bytes({0x0E}), P + "invalid wire type value: 6"},
      {bytes({0x0F}), P + "invalid wire type value: 7"},
      {bytes({0x00}), P + "invalid tag value: 0"},
      {bytes({0x80}), P + "invalid varint"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), P + "invalid key value: 34359738368"},
      {bytes({0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), P + "invalid varint"},
      {bytes({0x0A, 5, 0x08}), P + "ClientFrame.frame: buffer underflow"},
      {bytes({0x0A, 1, 0x08, 0x07}), P + "ClientFrame.frame: delimited length exceeded"},
      {bytes({0x3D, 1, 2}), P + "buffer underflow"},
      {bytes({0x39, 1, 2, 3, 4, 5, 6, 7}), P + "buffer underflow"},
      {bytes({0x08, 1}), P + "ClientFrame.frame: invalid wire type: Varint (expected LengthDelimited)"},
      {request(bytes({0x42, 4, 0x0A, 2, 0xFF, 0xFE})),
       P + "TurnStartRequest.thread_id: Request.method: ClientFrame.frame: invalid string value: data is not UTF-8 "
           "encoded"},
      {request(bytes({0x42, 6, 0x12, 4, 0x1A, 2, 0x0A, 0x80})),
       P + "AttachmentImportRef.import_id: TurnInput.attachments: TurnStartRequest.input: Request.method: "
           "ClientFrame.frame: invalid varint"},
      {request(bytes({0x42, 6, 0x12, 4, 0x1A, 2, 0x0A, 0x05})),
       P + "AttachmentImportRef.import_id: TurnInput.attachments: TurnStartRequest.input: Request.method: "
           "ClientFrame.frame: buffer underflow"},
      {request(bytes({0x92, 0x01, 2, 0x12, 0x05})),
       P + "UserInputRespondRequest.answers: Request.method: ClientFrame.frame: buffer underflow"},
  };
  // This calls the message decoder directly: groups100 has no frame member, so it decodes here,
  // but decode_client_frame would return Invalid.
  for (const Case& c : cases)
    EXPECT_EQ(decode_error<v1::ClientFrame>(c.body), c.error) << testing::PrintToString(c.body);
}

TEST(Decode, InvalidClientFrames) {
  std::string detail;
  EXPECT_EQ(v1::decode_client_frame("", &detail).error(), FrameError::Invalid);
  EXPECT_EQ(v1::decode_client_frame(bytes({0x38, 1})).error(), FrameError::Invalid);  // only field 7
  EXPECT_EQ(v1::decode_client_frame(bytes({0x0A, 1, 0x0C}), &detail).error(), FrameError::Invalid);
  EXPECT_EQ(detail,
            "failed to decode Protobuf message: Request.id: ClientFrame.frame: invalid wire type: EndGroup (expected "
            "Varint)");
  // A request without a known method decodes; the handler answers it.
  auto r = v1::decode_client_frame(bytes({0x0A, 5, 0x08, 1, 0xE2, 0x03, 0}));
  // E2 03 is field 60, which is skipped, while id 1 is kept. decode_client_frame checks for the
  // frame's member, not for a method within it.
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->request());
  EXPECT_FALSE(r->request()->method);

  // A bad frame between two good ones: the stream stays usable.
  std::string wire = bytes({0, 0, 0, 2, 0x0A, 0, 0, 0, 0, 3, 0x0A, 1, 0x0C, 0, 0, 0, 2, 0x12, 0});
  dovek_rpc::MemoryStream in(wire);
  std::vector<bool> ok;
  // An empty outer value ends the loop. An inner error stops it early, and the shorter list then
  // fails the comparison below.
  while (auto body = dovek_rpc::read_frame(in)) {
    if (!*body) break;
    ok.push_back(v1::decode_client_frame(**body).has_value());
  }
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
}

}  // namespace

}  // namespace dovek_protocol::v1
