#include "dovek-remote/config.h"

#include "config/error.h"
#include "config/paths.h"
#include "config/toml_doc.h"
#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/file.h"
#include "text/utf8.h"

namespace dovek_remote {

std::string Error::to_string() const {
  if (kind_ == Kind::Settings) return "Could not read or write remote control settings: " + message_;
  return message_;
}

namespace config {

namespace {

// Far above any real settings file; a larger one is refused rather than read whole.
constexpr uint64_t kMaxSettingsBytes = 1 << 20;

}  // namespace

constexpr auto describe(dovek_formats::tag_t<RemoteControl>) {
  using namespace dovek_formats;
  return record<RemoteControl>("RemoteControl", def("enabled", &RemoteControl::enabled),
                               req("installation_id", &RemoteControl::installation_id),
                               req("name", &RemoteControl::name))
      .deny_unknown_fields();
}

std::expected<std::optional<RemoteControl>, Error> RemoteControl::load(const dovek_config::paths::Paths& paths) {
  const std::filesystem::path path = paths.app_server_dir() / "remote-control.toml";
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = kMaxSettingsBytes});
  if (!bytes) {
    if (bytes.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(Error::settings(bytes.error().message()));
  }
  if (!dovek_text::is_valid_utf8(*bytes)) {
    return std::unexpected(Error::settings("stream did not contain valid UTF-8"));
  }
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto source = std::make_shared<const std::string>(text);
  auto invalid = [&](dovek_config::ConfigError::Toml fault) {
    return std::unexpected(Error::failed(path.string() + " is invalid: " + dovek_config::error::toml_report(fault)));
  };
  auto doc = dovek_config::toml_doc::parse(*source);
  if (!doc) return invalid({doc.error().message, {}, std::pair{doc.error().offset, doc.error().offset}, source});
  auto read = dovek_formats::from_doc<RemoteControl>(*doc, dovek_formats::Mode::Value);
  if (!read) {
    dovek_formats::ReadError& e = read.error();
    std::optional<std::pair<uint32_t, uint32_t>> span;
    if (e.has_span) span = std::pair{e.span_begin, e.span_end};
    return invalid({std::move(e.message), std::move(e.path), span, source});
  }
  if (!dovek_formats::Uuid::parse(read->installation_id)) {
    return std::unexpected(Error::failed(path.string() + " has an invalid installation id"));
  }
  return std::optional<RemoteControl>(std::move(*read));
}

}  // namespace config

}  // namespace dovek_remote

DOVEK_DEFINE_RECORD_CODEC(dovek_remote::config::RemoteControl);
