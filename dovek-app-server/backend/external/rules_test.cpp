/*
 * Checks two of the rules by plain calls: when an effort survives a model change, and which rewind
 * links outlive a reloaded transcript.
 */
#include "dovek-app-server/backend/external/rules.h"

#include <gtest/gtest.h>

namespace dovek_app_server::backend::external {

namespace {

namespace external = dovek_app_server::backend::external;

TEST(ModelChange, EffortKeptOnlyForTheSameModel) {
  const external::Settings current{"m", "high", external::PermissionMode::Auto, 2};
  const struct {
    const char* name;
    std::optional<std::string> requested;
    const char* model;
    std::optional<std::string> want;
  } cases[] = {
      {"same model keeps", {}, "m", "high"},
      {"other model clears", {}, "n", std::nullopt},
      {"model differing in case clears", {}, "M", std::nullopt},
      {"requested wins on the same model", "low", "m", "low"},
      {"requested wins on another model", "low", "n", "low"},
      {"requested empty text is used", "", "n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external::model::effort_for_model_change(c.requested, c.model, current), c.want) << c.name;
  }
  // Keeping the current effort for an unchanged model still gives none when there was none to
  // keep.
  const external::Settings without{"m", std::nullopt, external::PermissionMode::Ask, 2};
  EXPECT_EQ(external::model::effort_for_model_change(std::nullopt, "m", without), std::nullopt);
}

TEST(RewindIds, PruneKeepsOnlyLinksIntoTheReloadedTranscript) {
  std::map<std::string, std::string> links = {
      {"n1", "t1"}, {"n2", "t2"}, {"n3", "t3"}, {"n4", "t2"}, {"n5", ""},
  };
  // No link points at t9, and pruning must not make one; n2 and n4 share t2, so both have to stay.
  external::rewind::prune_native_ids(links, {"t2", "t9", ""});
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"n2", "t2"}, {"n4", "t2"}, {"n5", ""}}));
  // Without any transcript ids left, the links that survived the first pruning go as well.
  external::rewind::prune_native_ids(links, {});
  EXPECT_TRUE(links.empty());
}

}  // namespace

}  // namespace dovek_app_server::backend::external
