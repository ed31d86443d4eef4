#include "dovek-runtime/tools.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/feature_tables.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace dovek_runtime::tools {
namespace {

using mirel_core::completion::request::ToolDefinition;

class FakeDesktop : public DesktopServices {
 public:
  explicit FakeDesktop(std::vector<std::string> names, std::string parse_error = "")
      : names_(std::move(names)), parse_error_(std::move(parse_error)) {}
  [[nodiscard]] std::expected<std::vector<ToolDefinition>, std::string> tool_definitions() const override {
    if (!parse_error_.empty()) return std::unexpected(parse_error_);
    std::vector<ToolDefinition> out;
    for (const auto& n : names_) out.push_back({n, "computer use", {}});
    return out;
  }
  std::shared_ptr<const mirel_core::tool::ToolDyn> build(
      const ToolDefinition&, const dovek_tools::registry::ToolContext&,
      const dovek_tools::registry::ToolCallArtifacts&) const override {
    return nullptr;
  }

 private:
  std::vector<std::string> names_;
  std::string parse_error_;
};

std::vector<std::string> names(const ToolRegistry& r) {
  std::vector<std::string> out;
  for (const auto& [name, factory] : r.factories()) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

class NativeRegistryTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths = dovek_config::paths::Paths::from_root(state_root()).value();
  dovek_config::Config config = dovek_config::Config::default_config();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(std::vector<std::string>{"js", "js_reset"});

  NativeToolServices services() {
    NativeToolServices s;
    s.context.workspace_root = home();
    s.context.home = home();
    s.context.shell_processes = dovek_tools::shell_process::ShellProcessManager::without_session();
    return s;
  }
};

TEST_F(NativeRegistryTest, ComputerEvalHoldsOnlyTheComputerUseTools) {
  auto s = services();
  s.computer_eval = true;
  s.desktop = desktop;
  auto with = build_native_registry(paths, config, s);
  ASSERT_TRUE(with);
  EXPECT_EQ(names(**with), (std::vector<std::string>{"js", "js_reset"}));
  s.desktop = nullptr;
  auto without = build_native_registry(paths, config, s);
  ASSERT_TRUE(without);
  EXPECT_TRUE((*without)->factories().empty());
}

TEST_F(NativeRegistryTest, DefaultToolsAndTheDerivedContext) {
  auto r = build_native_registry(paths, config, services());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE((*r)->factories().contains("shell"));
  EXPECT_FALSE((*r)->factories().contains("js"));
  const auto& ctx = (*r)->context();
  EXPECT_EQ(ctx.state_root, state_root());
  EXPECT_EQ(ctx.skills.dir, state_root() / "skills");
  EXPECT_TRUE(ctx.skills.enabled);
  EXPECT_TRUE(ctx.skills.disabled.empty());
  EXPECT_EQ(ctx.cron_jobs_file, paths.project_cron_jobs_file(home()).value());

  config.skills = dovek_config::SkillsConfig{false, {"pdf", "Docs"}};
  auto off = build_native_registry(paths, config, services());
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->context().skills.enabled);
  EXPECT_EQ((*off)->context().skills.disabled, (std::vector<std::string>{"pdf", "Docs"}));
}

TEST_F(NativeRegistryTest, ShellsGetTheToolchainOfTheStateRoot) {
  auto s = services();
  auto shells = s.context.shell_processes;
  ASSERT_TRUE(build_native_registry(paths, config, s));
  EXPECT_NE(shells->norv(), nullptr);

  s = services();
  std::filesystem::path store;
  s.make_toolchain = [&store](const std::filesystem::path&, const std::filesystem::path& at) {
    store = at;
    return nullptr;
  };
  ASSERT_TRUE(build_native_registry(paths, config, s));
  EXPECT_EQ(store, state_root() / "toolchains");
}

TEST_F(NativeRegistryTest, MissingWorkspaceIsAConfigurationError) {
  auto s = services();
  s.context.workspace_root = home() / "gone";
  auto r = build_native_registry(paths, config, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Config);
}

TEST_F(NativeRegistryTest, DesktopToolsReplaceDefaultsAndCopyASharedRegistry) {
  auto r = build_native_registry(paths, config, services());
  ASSERT_TRUE(r);
  std::shared_ptr<ToolRegistry> held = *r;  // the composite dispatch's handle
  auto added = with_desktop(*r, std::make_shared<FakeDesktop>(std::vector<std::string>{"js", "read_file"}));
  ASSERT_TRUE(added);
  EXPECT_NE(added->get(), held.get());
  EXPECT_FALSE(held->factories().contains("js"));
  EXPECT_EQ(held->tool_surface("read_file"), dovek_execution_contracts::dispatch::kOrdinarySurface);
  EXPECT_EQ((*added)->tool_surface("read_file"), dovek_execution_contracts::dispatch::kComputerSurface);
  EXPECT_EQ(&(*added)->context(), &held->context());

  const dovek_formats::json::Value args;
  EXPECT_FALSE((*added)->allowed_in_mode_call(true, "js", args));
  EXPECT_TRUE((*added)->allowed_in_mode_call(false, "js", args));
  EXPECT_TRUE((*added)->requires_exclusive_call("js", args));
  EXPECT_FALSE((*added)->is_read_only_call("js", args));

  // Alone, the registry changes in place.
  ToolRegistry* before = added->get();
  auto again = with_desktop(std::move(*added), desktop);
  EXPECT_EQ(again->get(), before);
  EXPECT_EQ(with_desktop(*again, nullptr)->get(), before);
}

TEST_F(NativeRegistryTest, UnreadableSchemaIsADesktopSchemaError) {
  auto r = build_native_registry(paths, config, services());
  auto bad = with_desktop(*r, std::make_shared<FakeDesktop>(std::vector<std::string>{}, "EOF while parsing"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::DesktopSchema);
  EXPECT_EQ(bad.error().to_string(), "Invalid bundled computer-use schema: EOF while parsing");
}

}  // namespace
}  // namespace dovek_runtime::tools
