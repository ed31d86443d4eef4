/*
 * Pins the numeric codes and texts that clients get when a request fails. The table tests build a
 * failure, pass it through a conversion function and compare the outcome with a wanted `Reply`;
 * the `reply` overloads flatten both a bare error and an `expected` into that form. Other tests
 * cover the success side, where a present value must come back unchanged, and the round trip
 * between permission modes and their saved texts. The conversions under test live in several
 * namespaces, so a changed wording or code there shows up here as a failed row.
 */
#include "dovek-app-server/api/errors.h"

#include <gtest/gtest.h>

#include "dovek-app-server/backend/external/rules.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/live/preparation_errors.h"
#include "dovek-app-server/projects/error.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-core/error.h"
#include "formats/errors.h"
#include "session-store/read.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
namespace api = dovek_app_server::api;
namespace external = dovek_app_server::backend::external;
using dovek_app_server::error::Error;
using dovek_app_server::workspace::WorkspaceError;
using Kind = WorkspaceError::Kind;

// A code and text without the protocol type, so that rows can be written as plain literals such as
// {3, "path is required"}.
struct Reply {
  int code;
  std::string message;
};

// The cast makes the tables pin the number itself: renumbering an enumerator fails a row even
// though code using its name still compiles.
Reply reply(const v1::Error& e) { return {static_cast<int>(e.code), e.message}; }
// Discards the value of a success, so helpers returning different types fit in the same table.
template <class T>
Reply reply(const std::expected<T, v1::Error>& r) {
  // No row wants code 0, so a helper that lets a missing value through fails its row instead of
  // being skipped.
  if (r) return {0, "passed"};
  return reply(r.error());
}

// Drives the helpers down their failure path: the `require_` rows pass an empty optional, and the
// permissions row passes "Ask", which is refused because the saved form is the lower-case "ask".
TEST(ErrorReplies, FixedTexts) {
  // The element type is arbitrary, since the failure path has no value to touch.
  const std::optional<int> none;
  // `rule` takes no part in the comparison; it is printed on a mismatch to tell which helper
  // broke.
  const struct {
    const char* rule;
    Reply got;
    Reply want;
  } cases[] = {
      {"require_installed_thread", reply(api::require_installed_thread(none)), {3, "thread is not installed"}},
      {"require_registered_canvas",
       reply(api::canvas::require_registered_canvas(none)),
       {5, "This Canvas is not registered in this chat."}},
      {"require_saved_agent_identity",
       reply(api::external::require_saved_agent_identity(none)),
       {3, "The saved external agent identity is missing; the transcript is still readable"}},
      {"require_permission_mode",
       reply(external::permissions::require_permission_mode(std::nullopt)),
       {3, "Permission mode is required"}},
      {"require_message_in_conversation",
       reply(external::rewind::require_message_in_conversation(none)),
       {5, "That message is no longer in the conversation"}},
      {"session_open_elsewhere",
       reply(api::errors::session_open_elsewhere()),
       {4,
        "That session is open in another Velmora process (the Dovek daemon or another terminal); continue it there, "
        "or quit that one first"}},
      {"reopen_transcript_error",
       reply(external::rewind::reopen_transcript_error()),
       {6, "Could not reopen the rewound transcript"}},
      {"saved_settings_error",
       reply(api::external::saved_settings_error()),
       {6, "Could not read saved native settings"}},
      {"save_permissions_error",
       reply(api::external::save_permissions_error()),
       {6, "Could not save native session permissions"}},
      {"invalid_permissions_error",
       reply(api::external::invalid_permissions_error("Ask")),
       {3, "Saved session permissions are invalid"}},
      {"save_model_change_error",
       reply(dovek_app_server::live::save_model_change_error()),
       {6, "Unable to save model change"}},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, c.want.code) << c.rule;
    EXPECT_EQ(c.got.message, c.want.message) << c.rule;
  }
}

// The values include an empty string and zeros on purpose: a helper that tested the content
// instead of whether the optional holds something would reject them.
TEST(ErrorReplies, PresentValuesPassThroughUnchanged) {
  EXPECT_EQ(api::require_installed_thread(std::optional<std::string>("t1")).value(), "t1");
  EXPECT_EQ(api::canvas::require_registered_canvas(std::optional<int>(7)).value(), 7);
  EXPECT_EQ(api::external::require_saved_agent_identity(std::optional<std::string>("")).value(), "");
  // Only presence is checked here. Mode 0 passes although it has no saved name, as the test of the
  // permission texts shows.
  EXPECT_EQ(external::permissions::require_permission_mode(0).value(), 0);
  EXPECT_EQ(external::rewind::require_message_in_conversation(std::optional<size_t>(0)).value(), 0u);
}

// Checks both directions over the same rows: the mode gives the text, and the text gives back the
// mode. A mode whose two spellings drift apart could be saved but not read again.
TEST(ErrorReplies, SavedPermissionTextsAndRecordedModes) {
  const struct {
    external::PermissionMode mode;
    const char* text;
  } cases[] = {
      {external::PermissionMode::Ask, "ask"},
      {external::PermissionMode::Auto, "auto"},
      {external::PermissionMode::FullAccess, "full_access"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dovek_harness::permissions::name(c.mode), c.text);
    // Despite its name, the function returns the mode when the text is valid, and an error only
    // otherwise.
    EXPECT_EQ(api::external::invalid_permissions_error(c.text).value(), c.mode) << c.text;
  }
  // The match is exact: no trimming, case folding or swapping of hyphen and underscore. The last
  // entry needs its explicit length of 4, because a view built from the bare literal would end at
  // the NUL and become the valid "ask".
  const std::string_view bad_texts[] = {"", "full-access", "ask ", "FULL_ACCESS", std::string_view("ask\0", 4)};
  for (std::string_view bad : bad_texts) {
    EXPECT_FALSE(api::external::invalid_permissions_error(bad)) << bad;
  }
  // A number outside the named modes yields an empty text, which is itself among the texts refused
  // above, so such a mode cannot make the round trip.
  EXPECT_EQ(dovek_harness::permissions::name(static_cast<external::PermissionMode>(0)), "");
}

TEST(ErrorReplies, JsonDocumentFailureNamesThePositionOnlyWhenKnown) {
  dovek_formats::ReadError e;
  e.message = "expected value";
  EXPECT_EQ(reply(dovek_app_server::live::json_document_error(e)).message, "expected value");
  e.line = 3;
  e.column = 14;
  auto r = dovek_app_server::live::json_document_error(e);
  EXPECT_EQ(r.code, v1::ErrorCode::Internal);
  EXPECT_EQ(r.message, "expected value at line 3 column 14");
  e.line = 0;  // a column without a line is no position
  EXPECT_EQ(dovek_app_server::live::json_document_error(e).message, "expected value");
}

// `File` and `Invalid` failures send their own text, `Outside` and `Missing` have a fixed one and
// need no detail, and `Unreadable` puts "Could not read that path: " before the system's text.
TEST(ErrorReplies, WorkspaceFailures) {
  const struct {
    WorkspaceError error;
    Reply want;
  } cases[] = {
      {{Kind::File, "stream did not contain valid UTF-8"}, {3, "stream did not contain valid UTF-8"}},
      {{Kind::Invalid, "path is required"}, {3, "path is required"}},
      {{Kind::Outside, ""}, {7, "That folder is outside the folders this machine allows"}},
      {{Kind::Missing, ""}, {5, "That path does not exist"}},
      {{Kind::Unreadable, "Permission denied (os error 13)"},
       {6, "Could not read that path: Permission denied (os error 13)"}},
  };
  for (const auto& c : cases) {
    // Both conversions must agree on each row, so the prompt catalog cannot drift from the general
    // workspace table.
    for (const auto& got :
         {dovek_app_server::protocol::workspace_error(c.error), api::prompt_catalog::map_workspace_error(c.error)}) {
      EXPECT_EQ(static_cast<int>(got.code), c.want.code) << c.want.message;
      EXPECT_EQ(got.message, c.want.message);
    }
  }
}

// A missing folder is code 3 here but 5 in the plain workspace table, because in this conversion 5
// says that the session itself is not found. The other workspace rows keep their usual code and
// text.
TEST(ErrorReplies, SavedSessionFailures) {
  using dovek_session_store::format::StorageError;
  // The owner mismatch and the unknown id "abc" get the same reply, so a client cannot tell them
  // apart. For `ambiguous(2)` the wanted text is taken from the error itself: the row pins that
  // the text is passed on, not its wording.
  const struct {
    Error error;
    Reply want;
  } cases[] = {
      {Error::SessionOwnerMismatch{}, {5, "That session isn't on this machine"}},
      {Error::Storage{StorageError::not_found("abc")}, {5, "That session isn't on this machine"}},
      {Error::Workspace{{Kind::Missing, ""}}, {3, "That session's folder no longer exists"}},
      {Error::Workspace{{Kind::Outside, ""}}, {7, "That folder is outside the folders this machine allows"}},
      {Error::Workspace{{Kind::Unreadable, "Input/output error (os error 5)"}},
       {6, "Could not read that path: Input/output error (os error 5)"}},
      {Error::Storage{StorageError::ambiguous(2)}, {6, StorageError::ambiguous(2).message()}},
      {Error::SessionWorkspaceMismatch{}, {6, "session workspace does not match the app-server workspace"}},
      {Error::Io{"No space left on device (os error 28)"}, {6, "No space left on device (os error 28)"}},
  };
  for (const auto& c : cases) {
    auto got = reply(api::client::map_saved_session_error(c.error));
    EXPECT_EQ(got.code, c.want.code) << c.want.message;
    EXPECT_EQ(got.message, c.want.message);
  }
}

// `Invalid` and `Message` send the text they carry. `Storage` and `Read` answer with a fixed
// sentence instead, so the errno 28 in the storage row never appears in the reply.
TEST(ErrorReplies, ProjectFailures) {
  using dovek_app_server::projects::ProjectError;
  const struct {
    ProjectError error;
    Reply want;
  } cases[] = {
      {ProjectError::Invalid{"Choose a folder by its full path on this machine"},
       {3, "Choose a folder by its full path on this machine"}},
      {ProjectError::Missing{}, {5, "That project no longer exists"}},
      {ProjectError::Message{"That folder already belongs to the project \u201cweb\u201d"},
       {4, "That folder already belongs to the project \u201cweb\u201d"}},
      // A wrapped workspace failure keeps the workspace code: a missing path is 5, not 6.
      {ProjectError::Workspace{{Kind::Missing, ""}}, {5, "That path does not exist"}},
      {ProjectError::Workspace{{Kind::Outside, ""}}, {7, "That folder is outside the folders this machine allows"}},
      {ProjectError::Storage{dovek_fs::io::IoError::from_errno(28)}, {6, "This machine's projects could not be saved"}},
      {ProjectError::Read{}, {6, "This machine's saved projects could not be read"}},
  };
  for (const auto& c : cases) {
    auto got = reply(dovek_app_server::protocol::project_error(c.error));
    EXPECT_EQ(got.code, c.want.code) << c.want.message;
    EXPECT_EQ(got.message, c.want.message);
  }
}

// Only the read error's own not-found is code 5. A storage error that says not found, once wrapped
// in a `ReadError`, counts as any other failure and becomes 6.
TEST(ErrorReplies, SavedHistoryReadFailuresKeepTheirText) {
  using dovek_session_store::format::StorageError;
  using dovek_session_store::read::ReadError;
  const struct {
    ReadError error;
    Reply want;
  } cases[] = {
      {ReadError::invalid_offset(), {3, "content offset must be a boundary within the content"}},
      {ReadError::not_found(), {5, "persisted result not found"}},
      {ReadError::invalid_data("bad line"), {6, "invalid persisted session data: bad line"}},
      {ReadError(dovek_fs::io::IoError::from_errno(5)), {6, "Input/output error (os error 5)"}},
      {ReadError(StorageError::not_found("abc")), {6, StorageError::not_found("abc").message()}},
  };
  for (const auto& c : cases) {
    auto got = reply(api::read_error(c.error));
    EXPECT_EQ(got.code, c.want.code) << c.want.message;
    EXPECT_EQ(got.message, c.want.message);
  }
}

// The text is passed on whole, including the command that tells the user how to log in.
TEST(ErrorReplies, EngineFailureOfASideConversationCarriesItsText) {
  auto got = api::side::describe_core_error(dovek_core::error::DovekError::NotAuthenticated{});
  EXPECT_EQ(got.code, v1::ErrorCode::Internal);
  EXPECT_EQ(got.message, "not logged in \u2014 run `velmora login`");
}

}  // namespace

}  // namespace dovek_app_server::api
