/*
 * Checks link building with hand-made contexts, stored image lines against a temporary folder, and
 * the context read from a made-up environment.
 */
#include "dovek-chat/session/replay/image_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_chat::session::replay {

namespace {

namespace replay = dovek_chat::session::replay;

TEST(ImageLinks, FileAndSftpLinks) {
  replay::ImageContext local;
  // The space is encoded by the URL parser, the '#' by the escaping done before it.
  EXPECT_EQ(replay::server::image_link(local, "/tmp/a b#1.png"), "file:///tmp/a%20b%231.png");
  replay::ImageContext remote{
      .transcript = std::nullopt, .ssh_connection = "10.0.0.5 51234 192.168.1.9 2222", .user = "me@corp"};
  EXPECT_EQ(replay::server::image_link(remote, "/home/me/x.png"), "sftp://me%40corp@192.168.1.9:2222/home/me/x.png");
  // Without a user the link has no '@' part. The same context now covers an IPv6 server and a path
  // with no leading slash.
  remote.user.reset();
  remote.ssh_connection = "fe80::1 5 fe80::2 22";
  EXPECT_EQ(replay::server::image_link(remote, "rel/x.png"), "sftp://[fe80::2]:22/rel/x.png");
}

TEST(ImageLinks, StoredImageLines) {
  dovek_testing::TempDir dir;
  const auto transcript = dir.path() / "rollout-1.jsonl";
  std::filesystem::create_directories(dir.path() / "rollout-1.images");
  const std::string name(64, 'a');
  std::ofstream(dir.path() / "rollout-1.images" / (name + ".png")) << "png";
  replay::ImageContext context{.transcript = transcript, .ssh_connection = std::nullopt, .user = std::nullopt};
  // The expected link holds the path as it stands, so the temporary folder's path must need no
  // escaping.
  EXPECT_EQ(replay::server::image_file_line(context, name, "image/png"),
            "Image: file://" + (dir.path() / "rollout-1.images" / (name + ".png")).string());
  // In order: no .jpg file was written, the type has no extension here, the digits are uppercase,
  // and the name is too short.
  struct Case {
    std::string name, type;
  } unavailable[] = {
      {name, "image/jpeg"}, {name, "image/bmp"}, {std::string(64, 'A'), "image/png"}, {"abc", "image/png"}};
  for (const auto& c : unavailable)
    EXPECT_EQ(replay::server::image_file_line(context, c.name, c.type), "Image unavailable") << c.name << c.type;
  // The name and type are good, so the missing transcript alone decides the answer.
  EXPECT_EQ(replay::server::image_file_line(replay::ImageContext{}, name, "image/png"), "Image unavailable");
}

TEST(ImageLinks, ContextFromTheEnvironment) {
  dovek_env::Environment env({{"SSH_CONNECTION", "1 2 3 4"}, {"USER", "u"}}, std::nullopt);
  // The id is no UUID, so the test needs no saved session on disk.
  auto context = replay::image_context("not-a-uuid", env);
  EXPECT_FALSE(context.transcript);
  EXPECT_EQ(context.ssh_connection, "1 2 3 4");
  EXPECT_EQ(context.user, "u");
}

}  // namespace

}  // namespace dovek_chat::session::replay
