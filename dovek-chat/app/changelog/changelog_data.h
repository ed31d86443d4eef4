#pragma once

// The program's release notes, newest first: dovek-chat/app/changelog/changelog.md, embedded at build time.

#include <span>
#include <string_view>

namespace dovek_chat::app::changelog::data {

struct File {
  std::string_view name;  // "changelog.md"
  std::string_view bytes;
};

std::span<const File> files();

}  // namespace dovek_chat::app::changelog::data
