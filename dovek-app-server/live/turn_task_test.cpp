#include "dovek-app-server/live/turn_task.h"

#include <gtest/gtest.h>

#include "dovek-auth/error.h"
#include "dovek-core/error.h"
#include "dovek-runtime/error.h"

namespace dovek_app_server::live {
namespace {

using dovek_auth::error::AuthError;
using dovek_core::error::DovekError;
using dovek_core::error::ModelStreamFailure;
using dovek_runtime::Error;

TEST(FailureReasonTest, TellsSignInStallsAndProviderFailuresApart) {
  struct Row {
    const char* name;
    Error error;
    std::optional<bool> kept;
    int32_t reason;
  };
  const Row rows[] = {
      {"not logged in, message gone", Error::auth(AuthError::not_logged_in()), false, 1},
      {"not logged in, message kept", Error::auth(AuthError::not_logged_in()), true, 2},
      {"not logged in, history unreadable", Error::auth(AuthError::not_logged_in()), std::nullopt, 2},
      {"refresh needing a new sign-in", Error::auth(AuthError::refresh_failed(/*permanent=*/true, "gone")), false, 1},
      {"refresh that may pass later", Error::auth(AuthError::refresh_failed(/*permanent=*/false, "busy")), false, 0},
      {"stream idle", Error::dovek(DovekError(DovekError::ModelStream{ModelStreamFailure::Idle})), true, 3},
      {"idle limit", Error::dovek(DovekError(DovekError::StreamIdleTimeout{.secs = 60})), true, 3},
      {"tool input limit", Error::dovek(DovekError(DovekError::ModelStream{ModelStreamFailure::InputLimit})), true, 4},
      {"provider", Error::dovek(DovekError(DovekError::ModelStream{ModelStreamFailure::Provider})), true, 5},
      {"interrupted", Error::dovek(DovekError(DovekError::StreamInterrupted{.message = "reset"})), true, 5},
      {"other", Error::shell("no shell"), true, 0},
  };
  for (const Row& row : rows) EXPECT_EQ(failure_reason(row.error, row.kept), row.reason) << row.name;
}

}  // namespace
}  // namespace dovek_app_server::live
