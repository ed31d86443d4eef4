#include "dovek-app-server/live/prepare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "testing/temp_home.h"

namespace dovek_app_server::live {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_core::session::UserInput;

// The id picks the outcome: "broken" fails, "chart" and "intro" are found with different formats,
// and any other id is unknown. That reaches each result a completed lookup can have.
class Library final : public VisualLibrary {
 public:
  std::expected<std::optional<Visual>, std::string> find(std::string_view id) const override {
    if (id == "broken") return std::unexpected(std::string("The Visuals folder is unavailable."));
    if (id == "chart") return Visual{.id = "chart", .source = "/v/chart", .format = "canvas"};
    if (id == "intro") return Visual{.id = "intro", .source = "/v/intro", .format = "explainer"};
    return std::nullopt;
  }
};

// Keeps a count of claims and the arguments of the latest one, and makes up files from the ids
// alone.
class Claims final : public ImportClaims {
 public:
  dovek_async::Async<std::expected<std::vector<attachments::Attachment>, v1::Error>> claim(
      std::string conversation_id, std::string input_id, std::vector<std::string> import_ids,
      std::string model) const override {
    // Counted before the refusal below, so a claim that fails is still seen as a claim.
    ++calls;
    seen = conversation_id + "|" + input_id + "|" + model;
    // Taking the front needs at least one id, which holds because preparation claims only when the
    // input has attachments.
    if (import_ids.front() == "gone")
      co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "The attachment is unavailable"});
    std::vector<attachments::Attachment> out;
    for (const auto& id : import_ids) {
      // The prefix decides the type: "img1" becomes an image named img1.png, "doc1" a document
      // named doc1.txt. The bytes are the id itself, so a test can tell the files apart after they
      // have been sorted into lists.
      if (id.starts_with("img"))
        out.push_back(attachments::Image{.bytes = id, .media_type = "image/png", .name = id + ".png"});
      else out.push_back(attachments::Document{.bytes = id, .media_type = "text/plain", .name = id + ".txt"});
    }
    co_return out;
  }
  dovek_async::Async<void> release(std::string) const override { co_return; }
  // Mutable because `claim` is const, and atomic because the coroutine runs on the runtime's
  // threads while the test reads from its own.
  mutable std::atomic<int> calls{0};
  mutable std::string seen;
};

class PrepareInputTest : public ::testing::Test {
 protected:
  PrepareInputTest() {
    services.runtime = &runtime;
    services.config = std::make_shared<const dovek_config::Config>(dovek_config::Config::default_config());
    services.skills_root = home.state_root();
    services.visuals = std::make_shared<Library>();
    // Starts succeed at once and are only counted; the lambda refers to the fixture, which
    // outlives every preparation because `prepare` waits.
    services.start_canvas = [this]() -> dovek_async::Async<std::expected<void, std::string>> {
      ++canvas_starts;
      co_return std::expected<void, std::string>{};
    };
    services.imports = claims;
    services.conversation_id = "s1";
    std::filesystem::create_directories(home.state_root() / "commands");
    // The body is 32760 bytes, 8 under the 32768-byte limit quoted in the expected refusal, so the
    // row using it passes only if more than the body is counted.
    std::ofstream(home.state_root() / "commands" / "big.md") << "---\ndescription: Big\n---\n"
                                                             << std::string(32760, 'x');
  }

  [[nodiscard]] std::expected<UserInput, v1::Error> prepare(v1::TurnInput input, bool during_turn = false) {
    // `prepare_input` keeps a reference to `input`. Waiting here keeps this function's copy alive
    // until the coroutine has finished.
    return dovek_async::spawn(runtime.executor(), prepare_input(services, input, "model-1", during_turn)).wait();
  }

  static v1::TurnInput input(std::string text, std::vector<std::string> imports = {},
                             std::optional<std::string> visual = std::nullopt) {
    // The id is fixed because one test compares it with what the claim received.
    v1::TurnInput in{.id = "4f1c2d3e-0000-4000-8000-000000000001",
                     .text = std::move(text),
                     .attachments = {},
                     .selected_visual_id = std::move(visual)};
    for (auto& id : imports) in.attachments.push_back({.import_id = std::move(id)});
    return in;
  }

  dovek_testing::TempHome home;
  dovek_async::Runtime runtime{2, 1};
  std::shared_ptr<Claims> claims = std::make_shared<Claims>();
  std::atomic<int> canvas_starts{0};
  PrepareServices services;
};

// Every refusal of preparation, in the order the steps run; none of them claims the imports.
TEST_F(PrepareInputTest, RefusalsLeaveTheImportsUnclaimed) {
  struct Row {
    const char* name;
    v1::TurnInput input;
    bool library;
    v1::ErrorCode code;
    std::string text;
  };
  // Each row carries an attachment, without which the final count of zero claims would prove
  // nothing. The first row has a space after the slash, so it also shows that a leading slash
  // alone is enough to cause a lookup.
  const Row rows[] = {
      {"a client action", input("/ quit", {"img1"}), true, v1::ErrorCode::InvalidParams,
       "/quit is a client action, not a message. Use the session controls."},
      {"a command too large to load", input("/big now", {"img1"}), true, v1::ErrorCode::InvalidParams,
       "Could not load /big: custom command context exceeds the 32768-byte per-turn limit"},
      {"no visual library", input("see", {"img1"}, "chart"), false, v1::ErrorCode::InvalidParams,
       "Visuals are unavailable on this host."},
      {"no such visual", input("see", {"img1"}, "missing"), true, v1::ErrorCode::InvalidParams,
       "The selected visual is unavailable."},
      {"the library fails", input("see", {"img1"}, "broken"), true, v1::ErrorCode::InvalidParams,
       "The Visuals folder is unavailable."},
  };
  for (const Row& row : rows) {
    // Set anew for each row, so the row without a library does not affect those after it.
    services.visuals = row.library ? std::make_shared<Library>() : nullptr;
    auto refused = prepare(row.input);
    ASSERT_FALSE(refused) << row.name;
    EXPECT_EQ(refused.error().code, row.code) << row.name;
    EXPECT_EQ(refused.error().message, row.text) << row.name;
  }
  // Checked once for all rows and before the refused claim below, which does raise the count.
  EXPECT_EQ(claims->calls.load(), 0);
  // A claim's own refusal is the reply.
  auto gone = prepare(input("see", {"gone"}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The attachment is unavailable");
}

// The project skill folders are asked for only when the message names a skill or command, and
// their skills travel with it.
TEST_F(PrepareInputTest, ProjectSkillsOfTheWorkingFolder) {
  const auto project = home.state_root() / "project" / ".agents" / "skills";
  std::filesystem::create_directories(project / "tidy");
  std::ofstream(project / "tidy" / "SKILL.md") << "---\ndescription: Tidy up\n---\nTIDY-BODY";
  // Atomic because the callback runs on the blocking pool, not on the test's thread.
  std::atomic<int> asked{0};
  services.project_skill_dirs = [&] {
    ++asked;
    return std::vector<std::filesystem::path>{project};
  };
  auto plain = prepare(input("just words"));
  ASSERT_TRUE(plain) << plain.error().message;
  // Plain words skip the lookup entirely, so the folders are not even listed; the named skill then
  // brings the count to exactly one.
  EXPECT_EQ(asked.load(), 0);
  auto named = prepare(input("please /tidy the folder"));
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(asked.load(), 1);
  ASSERT_EQ(named->skill_contexts.size(), 1u);
  EXPECT_EQ(named->skill_contexts[0].name, "tidy");
  // Looks for the marker inside the body instead of comparing the whole, so text placed around the
  // skill's content does not matter.
  EXPECT_NE(named->skill_contexts[0].body.find("TIDY-BODY"), std::string::npos);
}

// A selected visual brings the visual workflow once, starts the canvas and is described with the
// keys of its format; the claimed imports follow as images and documents in their order.
TEST_F(PrepareInputTest, VisualAndImportsJoinTheInput) {
  struct Row {
    const char* name;
    std::optional<std::string> visual;
    std::string text;
    std::string description;  // empty: none
    int canvas_starts;
  };
  // The rows cover the workflow being named, a visual being selected, both and neither. With both,
  // in the canvas row, one start and one context are expected, not two.
  const Row rows[] = {
      {"no visual", std::nullopt, "plain words", "", 0},
      {"the workflow named", std::nullopt, "/visualize the flow", "", 1},
      {"a canvas", "chart", "/visualize this",
       R"({"id":"chart","source":"/v/chart","format":"canvas","noteSource":"/v/chart/note.md"})", 1},
      {"an explainer", "intro", "explain", R"({"id":"intro","source":"/v/intro","format":"explainer"})", 1},
  };
  for (const Row& row : rows) {
    // The counter belongs to the fixture and would otherwise add up over the rows.
    canvas_starts = 0;
    auto prepared = prepare(input(row.text, {}, row.visual));
    ASSERT_TRUE(prepared) << row.name << ": " << prepared.error().message;
    EXPECT_EQ(prepared->text, row.text) << row.name;
    EXPECT_EQ(canvas_starts.load(), row.canvas_starts) << row.name;
    int workflows = 0;
    for (const auto& c : prepared->skill_contexts) workflows += c.name == "visualize";
    // One expected number serves for both checks: a row that starts the canvas must also carry
    // exactly one workflow context, and a row that does not must carry none.
    EXPECT_EQ(workflows, row.canvas_starts) << row.name;
    if (row.description.empty()) {
      EXPECT_TRUE(prepared->documents.empty()) << row.name;
    } else {
      ASSERT_EQ(prepared->documents.size(), 1u) << row.name;
      EXPECT_EQ(prepared->documents[0].name, "Selected visual.json");
      EXPECT_EQ(prepared->documents[0].mime, "text/plain");
      // Compared as exact text, which fixes the key order and the absence of "noteSource" for an
      // explainer.
      EXPECT_EQ(prepared->documents[0].bytes, row.description) << row.name;
    }
  }

  // The document sits between the two images, so the checks below show that each list keeps the
  // request order after the split.
  auto with_files = prepare(input("files", {"img1", "doc1", "img2"}));
  ASSERT_TRUE(with_files) << with_files.error().message;
  // Conversation, message and model must reach the claim unchanged and in their own places.
  EXPECT_EQ(claims->seen, "s1|4f1c2d3e-0000-4000-8000-000000000001|model-1");
  ASSERT_EQ(with_files->images.size(), 2u);
  EXPECT_EQ(with_files->images[0].bytes, "img1");
  EXPECT_EQ(with_files->images[1].bytes, "img2");
  ASSERT_EQ(with_files->documents.size(), 1u);
  EXPECT_EQ(with_files->documents[0].name, "doc1.txt");
}

}  // namespace
}  // namespace dovek_app_server::live
