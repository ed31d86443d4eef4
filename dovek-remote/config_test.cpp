#include "dovek-remote/config.h"

#include <sys/stat.h>

#include <fstream>

#include "config/paths.h"
#include "dovek-remote/settings_testing.h"
#include "formats/uuid.h"

namespace dovek_remote {

namespace {

namespace fs = std::filesystem;
using dovek_remote::Error;
using dovek_remote::config::RemoteControl;

constexpr const char* kId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

using RemoteSettingsTest = dovek_remote::settings_testing::RemoteSettingsHome;

TEST_F(RemoteSettingsTest, ReadsTheStoredSettingsAsWritten) {
  const struct {
    const char* text;
    bool enabled;
    const char* id;
    const char* name;
  } cases[] = {
      {"enabled = false\ninstallation_id = \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\nname = \"Studio\"\n", false, kId,
       "Studio"},
      {"name = \"  spaced  \"\ninstallation_id = \"1B4E28BA2FA141D2883F0016D3CCA427\"\n", true,
       "1B4E28BA2FA141D2883F0016D3CCA427", "  spaced  "},
      {"\xEF\xBB\xBFinstallation_id = \"{1b4e28ba-2fa1-41d2-883f-0016d3cca427}\"\nname = \"\"\n", true,
       "{1b4e28ba-2fa1-41d2-883f-0016d3cca427}", ""},
      {"installation_id = \"urn:uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\nname = \"m\"\n", true,
       "urn:uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427", "m"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = RemoteControl::load(paths());
    ASSERT_TRUE(loaded) << c.text << loaded.error().to_string();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ((*loaded)->enabled, c.enabled);
    EXPECT_EQ((*loaded)->installation_id, c.id);
    EXPECT_EQ((*loaded)->name, c.name);
  }
}

TEST_F(RemoteSettingsTest, MissingFileIsNoSettings) {
  auto loaded = RemoteControl::load(paths());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(RemoteSettingsTest, InvalidFilesAreRefusedWithTheirPathAndTheReadersReport) {
  const std::string id_line = std::string("installation_id = \"") + kId + "\"";
  const struct {
    std::string text;
    std::string report;
  } cases[] = {
      {id_line + "\n", "TOML parse error at line 1, column 1\n  |\n1 | " + id_line + "\n  | " +
                           std::string(id_line.size(), '^') + "\nmissing field `name`\n"},
      {id_line + "\nname = \"m\"\nextra = 1\n",
       "TOML parse error at line 3, column 1\n  |\n3 | extra = 1\n  | ^^^^^\n"
       "unknown field `extra`, expected one of `enabled`, `installation_id`, `name`\n"},
      {id_line + "\nname = 5\n",
       "TOML parse error at line 2, column 8\n  |\n2 | name = 5\n  |        ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {id_line + "\nname = \"m\"\nenabled = \"yes\"\n",
       "TOML parse error at line 3, column 11\n  |\n3 | enabled = \"yes\"\n  |           ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"installation_id = \n",
       "TOML parse error at line 1, column 19\n  |\n1 | installation_id = \n  |                   ^\n"
       "Error while parsing key-value pair: expected value, saw '\\n'\n"},
      {"[app]\n" + id_line + "\nname = \"m\"\n",
       "TOML parse error at line 1, column 2\n  |\n1 | [app]\n  |  ^^^\n"
       "unknown field `app`, expected one of `enabled`, `installation_id`, `name`\n"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto loaded = RemoteControl::load(paths());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().kind(), Error::Kind::Failed);
    EXPECT_EQ(loaded.error().to_string(), file().string() + " is invalid: " + c.report);
  }
}

TEST_F(RemoteSettingsTest, InstallationIdMustBeAUuid) {
  for (const char* id :
       {"", "not-a-uuid", "1b4e28ba-2fa1-41d2-883f-0016d3cca42", "1b4e28ba2fa141d2883f0016d3cca427x"}) {
    write(std::string("installation_id = \"") + id + "\"\nname = \"m\"\n");
    auto loaded = RemoteControl::load(paths());
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error().to_string(), file().string() + " has an invalid installation id");
  }
}

TEST_F(RemoteSettingsTest, UnreadableFilesAreSettingsErrors) {
  write(std::string("installation_id = \"") + kId + "\"\nname = \"caf\xE9\"\n");
  auto loaded = RemoteControl::load(paths());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(),
            "Could not read or write remote control settings: stream did not contain valid UTF-8");

  fs::remove(file());
  fs::create_directory(file());
  loaded = RemoteControl::load(paths());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), Error::Kind::Settings);
  EXPECT_TRUE(loaded.error().to_string().starts_with("Could not read or write remote control settings: "));

  // A FIFO in the file's place fails at once instead of waiting for a writer.
  fs::remove(file());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  loaded = RemoteControl::load(paths());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), Error::Kind::Settings);
}

TEST_F(RemoteSettingsTest, OversizedFileIsRefused) {
  write(std::string("installation_id = \"") + kId + "\"\nname = \"" + std::string(2 << 20, 'x') + "\"\n");
  auto loaded = RemoteControl::load(paths());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), Error::Kind::Settings);
}

TEST_F(RemoteSettingsTest, MachineNamesAreTrimmedAndHeldTo128Characters) {
  EXPECT_EQ(*dovek_remote::config::checked_name("  Studio \t"), "Studio");
  const std::string wide(128 * 2, 'x');
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";  // é, two bytes each
  EXPECT_TRUE(dovek_remote::config::checked_name(accents));
  for (const std::string& bad : {std::string("   "), std::string(), accents + "\xC3\xA9"}) {
    auto refused = dovek_remote::config::checked_name(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "The machine name must be 1 to 128 characters");
  }
  EXPECT_FALSE(RemoteControl::create(" "));
}

TEST_F(RemoteSettingsTest, SavedSettingsAreOwnerOnlyAndLoadBack) {
  auto made = RemoteControl::create(" Studio ");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->enabled);
  EXPECT_TRUE(dovek_formats::Uuid::parse(made->installation_id));
  EXPECT_EQ(made->installation_id.size(), 36u);
  ASSERT_TRUE(made->save(paths()));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = RemoteControl::load(paths());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->name, "Studio");
  EXPECT_EQ((*loaded)->installation_id, made->installation_id);
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "enabled = true\ninstallation_id = \"" + made->installation_id + "\"\nname = \"Studio\"\n");
}

TEST_F(RemoteSettingsTest, TurningOffKeepsTheIdentityAndCreatesNothing) {
  ASSERT_TRUE(RemoteControl::turn_off(paths()));
  EXPECT_FALSE(fs::exists(file()));
  write(std::string("installation_id = \"") + kId + "\"\nname = \"m\"\n");
  ASSERT_TRUE(RemoteControl::turn_off(paths()));
  auto loaded = RemoteControl::load(paths());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->enabled);
  EXPECT_EQ((*loaded)->installation_id, kId);
  auto enabled = RemoteControl::load_enabled(paths());
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
}

TEST_F(RemoteSettingsTest, RetiringReplacesOnlyTheIdentityTheCallerKnows) {
  const std::string upper = "1B4E28BA2FA141D2883F0016D3CCA427";
  write("enabled = false\ninstallation_id = \"" + upper + "\"\nname = \"m\"\n");
  auto other = RemoteControl::retire(paths(), kId);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ((*RemoteControl::load(paths()))->installation_id, upper);
  auto renewed = RemoteControl::retire(paths(), upper);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(*renewed);
  auto loaded = *RemoteControl::load(paths());
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(loaded->installation_id));
  EXPECT_NE(loaded->installation_id, upper);
  EXPECT_FALSE(loaded->enabled);
  EXPECT_EQ(loaded->name, "m");
}

}  // namespace

}  // namespace dovek_remote
