#include "dovek-app-server/api/loading.h"

#include <gtest/gtest.h>

namespace dovek_app_server::api::loading {
namespace {

// The folder travels as text: bytes that are not UTF-8 become replacement characters, and the
// settings and the viewer token wait for the loading handler.
TEST(ThreadInfoTest, CarriesTheIdsAndTheFolderAsText) {
  auto info = thread_info("t", "s", std::filesystem::path("/work/caf\xc3\xa9/\xff"));
  EXPECT_EQ(info.thread_id, "t");
  EXPECT_EQ(info.session_id, "s");
  EXPECT_EQ(info.cwd, "/work/caf\xc3\xa9/\xef\xbf\xbd");
  EXPECT_FALSE(info.settings);
  EXPECT_FALSE(info.viewer_token);
}

}  // namespace
}  // namespace dovek_app_server::api::loading
