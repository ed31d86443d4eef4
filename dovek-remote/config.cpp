#include "dovek-remote/config.h"

#include "config/error.h"
#include "config/paths.h"
#include "config/toml_doc.h"
#include "config/toml_write.h"
#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "http/grpc_status.h"
#include "text/utf8.h"

namespace dovek_remote {

std::string Error::to_string() const {
  if (kind_ == Kind::Settings) return "Could not read or write remote control settings: " + message_;
  return message_;
}

Error Error::from_status(uint32_t code, const std::string& message) {
  namespace codes = dovek_http::grpc_status::code;
  switch (code) {
    case codes::kInvalidArgument:
    case codes::kNotFound:
    case codes::kPermissionDenied:
    case codes::kResourceExhausted:
    case codes::kFailedPrecondition:
      return rejected(message);
    default:
      return unavailable(message.empty() ? "Could not reach the relay."
                                         : "Could not reach the relay (" + message + ").");
  }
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

std::expected<std::string, Error> checked_name(std::string_view name) {
  std::string_view kept = dovek_text::trim_white_space(name);
  const size_t chars = dovek_text::char_count(kept);
  if (chars < 1 || chars > kMaxNameChars) {
    return std::unexpected(
        Error::failed("The machine name must be 1 to " + std::to_string(kMaxNameChars) + " characters"));
  }
  return std::string(kept);
}

namespace {

[[nodiscard]] std::expected<std::string, Error> fresh_installation_id() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(Error::failed("Could not make an identity for this machine: " + id.error().message));
  return id->to_string();
}

}  // namespace

std::expected<RemoteControl, Error> RemoteControl::create(std::string_view name) {
  auto id = fresh_installation_id();
  if (!id) return std::unexpected(id.error());
  auto checked = checked_name(name);
  if (!checked) return std::unexpected(checked.error());
  return RemoteControl{.enabled = true, .installation_id = std::move(*id), .name = std::move(*checked)};
}

std::expected<std::optional<RemoteControl>, Error> RemoteControl::load_enabled(
    const dovek_config::paths::Paths& paths) {
  auto loaded = load(paths);
  if (loaded && *loaded && !(*loaded)->enabled) return std::optional<RemoteControl>();
  return loaded;
}

std::expected<void, Error> RemoteControl::save(const dovek_config::paths::Paths& paths) const {
  std::string text;
  try {
    dovek_config::toml_write::Table root;
    root.value("enabled", dovek_config::toml_write::boolean(enabled));
    root.value("installation_id", dovek_config::toml_write::string_value(installation_id));
    root.value("name", dovek_config::toml_write::string_value(name));
    text = dovek_config::toml_write::print(root);
    if (!text.ends_with('\n')) text.push_back('\n');
  } catch (const dovek_config::toml_write::WriteFailure& e) {
    return std::unexpected(Error::failed(std::string("Could not save remote control settings: ") + e.what()));
  }
  auto written = dovek_fs::atomic::atomic_write_private_detailed(paths.app_server_dir() / "remote-control.toml", text);
  if (!written) return std::unexpected(Error::settings(written.error().error.message()));
  return {};
}

std::expected<bool, Error> RemoteControl::retire(const dovek_config::paths::Paths& paths,
                                                 std::string_view installation_id) {
  auto loaded = load(paths);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->installation_id != installation_id) return false;
  auto id = fresh_installation_id();
  if (!id) return std::unexpected(id.error());
  RemoteControl renewed = std::move(**loaded);
  renewed.installation_id = std::move(*id);
  if (auto saved = renewed.save(paths); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<void, Error> RemoteControl::turn_off(const dovek_config::paths::Paths& paths) {
  auto loaded = load(paths);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !(*loaded)->enabled) return {};
  RemoteControl off = std::move(**loaded);
  off.enabled = false;
  return off.save(paths);
}

}  // namespace config

}  // namespace dovek_remote

DOVEK_DEFINE_RECORD_CODEC(dovek_remote::config::RemoteControl);
