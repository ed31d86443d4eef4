// A saved session's lines as a real `velmora app-server --listen stdio` reads them back: resumed
// and paged through its history, each line decided by the session store's one decoder.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "dovek-app-server/threads_testing.h"
#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "formats/protobuf.h"
#include "formats/time.h"
#include "session-store/format/decoding_rows_testing.h"
#include "session-store/writer.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
namespace rows = dovek_session_store::format::decoding_testing;
using daemon_testing::FrameServer;

constexpr const char* kSaved = "0a1b2c3d-0000-4000-8000-000000000078";

std::string error_text(const std::optional<v1::Response>& r) {
  if (!r) return "no reply";
  return r->error() ? r->error()->message : std::string();
}

// What the server made of one transcript: the resume's refusal, or the history's refusal, or its
// items.
struct Outcome {
  std::string resume_error;
  std::string read_error;
  std::vector<v1::HistoryItem> items;
  bool ok() const { return resume_error.empty() && read_error.empty(); }
};

Outcome resume_and_read(const dovek_testing::TempHome& home) {
  FrameServer server(home);
  Outcome out;
  auto initialized = server.initialize();
  EXPECT_TRUE(initialized && initialized->initialize_response()) << error_text(initialized) << server.log();
  v1::Request resume;
  resume.id = 2;
  resume.set_thread_resume_request().session_id = kSaved;
  auto resumed = server.call(resume);
  if (!resumed || !resumed->thread_info()) {
    out.resume_error = error_text(resumed);
    return out;
  }
  std::optional<uint64_t> record;
  for (uint64_t id = 3;; ++id) {
    v1::Request read;
    read.id = id;
    auto& r = read.set_history_read_request();
    r.thread_id = resumed->thread_info()->thread_id;
    r.record = record;
    auto page = server.call(read);
    if (!page || !page->history_read_response()) {
      out.read_error = error_text(page);
      return out;
    }
    auto& response = *page->history_read_response();
    // The items here are small: a page holds the whole record at the cursor.
    EXPECT_FALSE(response.page && response.page->next_offset);
    if (response.page)
      out.items.push_back(dovek_formats::protobuf::decode<v1::HistoryItem>(response.page->content).value());
    for (auto& f : response.following) out.items.push_back(std::move(f));
    if (!response.next_record) return out;
    record = response.next_record;
  }
}

TEST(AppServerTranscriptRecordsTest, EveryDecisionOfTheDecoderHoldsThroughTheServer) {
  dovek_testing::TempHome home;
  dovek_app_server::server_testing::write_local_config(home.state_root());
  const auto sessions = home.state_root() / "sessions";
  std::filesystem::create_directories(sessions);
  const auto transcript =
      sessions / dovek_session_store::writer::transcript_file_name(dovek_formats::Timestamp::now(), kSaved);
  const auto table =
      rows::decoding_rows({.id = kSaved, .cwd = home.home().string(), .provider = "local", .model = "llama3"});
  const std::string header = table.front().text;
  const std::string question = rows::ts_line(R"("turn_id":"00000000-0000-4000-8000-000000000001","kind":"user",)"
                                             R"("data":{"text":"question","agent_messages":[]})");

  for (const auto& row : table) {
    // A header row opens the session; any other follows a good header and a first question.
    std::ofstream(transcript, std::ios::trunc | std::ios::binary) << (row.header ? row.text : header) << "\n"
                                                                  << question << "\n"
                                                                  << (row.header ? "" : row.text + "\n");
    Outcome got = resume_and_read(home);
    const std::string name = row.name;
    if (name.starts_with("external event by ")) {
      // Read as an external agent's record, by its tag's index as by its name: such a session is
      // not the native backend's to resume.
      EXPECT_EQ(got.resume_error, "malformed session header: External sessions must be resumed by their own backend")
          << name;
      continue;
    }
    if (row.decodes) {
      EXPECT_TRUE(got.ok()) << name << ": resume \"" << got.resume_error << "\", read \"" << got.read_error << "\"";
      ASSERT_FALSE(got.items.empty()) << name;
      EXPECT_TRUE(got.items.front().user_message()) << name << ": the first question";
      EXPECT_EQ(got.items.size(), row.header ? 1u : 2u) << name;
    } else {
      EXPECT_EQ(got.resume_error, "malformed persisted JSON") << name;
    }
  }
}

}  // namespace
}  // namespace velmora::cmd::app_server
