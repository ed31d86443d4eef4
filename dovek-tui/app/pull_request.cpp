/*
 * Reads a pull request from JSON through the record codec, and decides in open what is shown of
 * it. An unusable address costs only the address, not the number.
 */
#include "dovek-tui/app/pull_request.h"

#include "formats/record.h"
#include "formats/url.h"
#include "text/ascii.h"

namespace dovek_tui::app::status_line_host::pull_request {

constexpr auto describe(dovek_formats::tag_t<PullRequest>) {
  using namespace dovek_formats;
  // JSON without number or state is a read error; the two addresses may be absent.
  return record<PullRequest>("PullRequest", req("number", &PullRequest::number), req("state", &PullRequest::state),
                             opt("url", &PullRequest::url), opt("html_url", &PullRequest::html_url));
}

}  // namespace dovek_tui::app::status_line_host::pull_request

DOVEK_DEFINE_RECORD_CODEC(dovek_tui::app::status_line_host::pull_request::PullRequest);

namespace dovek_tui::app::status_line_host::pull_request {

namespace {
constexpr size_t kMaxAddressBytes = 2048;
}

std::optional<PullRequest::Shown> PullRequest::open() const {
  if (number == 0 || !dovek_text::iequals_ascii(state, "open")) return std::nullopt;
  Shown shown{.number = number};
  // The choice goes by presence, not by use: an ftp url beside an https html_url gives no address.
  const std::optional<std::string>& address = url ? url : html_url;
  if (!address) return shown;
  auto parsed = dovek_formats::Url::parse(*address);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return shown;
  std::string normal = parsed->serialize();
  // Measured after normalising, so the limit holds for the text handed on.
  if (normal.size() <= kMaxAddressBytes) shown.address = std::move(normal);
  return shown;
}

std::expected<PullRequest, dovek_formats::ReadError> parse(std::string_view json) {
  return dovek_formats::from_json<PullRequest>(json);
}

}  // namespace dovek_tui::app::status_line_host::pull_request
