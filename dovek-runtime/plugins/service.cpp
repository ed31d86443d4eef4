/*
 * Carries out each operation of the plugin service as one gRPC call and turns its failures into
 * PluginError. connect checks its input, opens the connection and yields the PluginClient that the
 * other functions take. Each of those encodes a request, sends it through call and reads the
 * answer through decoded, so a lost connection, a bad status and an undecodable reply all arrive
 * as request_failed. catalog repeats this page by page and writes the organization back into the
 * client; install and uninstall also announce the change.
 */
#include "dovek-runtime/plugins/service.h"

#include <chrono>
#include <stop_token>

#include "formats/protobuf.h"
#include "formats/url.h"
#include "http/client.h"
#include "http/grpc_call.h"
#include "http/grpc_status.h"
#include "text/utf8.h"

namespace dovek_runtime::plugins {

namespace {

namespace pv1 = dovek_plugins_protocol::v1;
using namespace std::chrono_literals;

// Counted in bytes of UTF-8, not characters: 256 bytes pass, 257 do not.
constexpr size_t kMaxOrganizationBytes = 256;

// Refuses control bytes, tab excepted, and DEL. The bytes are read as unsigned char so that those
// from 128 up pass; as negative numbers they would fall under the < 32 test.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

// Covers the control ranges on both sides of the printable ASCII characters and the one above
// them: U+0085 is a control, U+00A0 is the first character past the range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// One call: the reply's one message, or the request-failed error of its status. A connection
// that cannot be made or is lost counts as the service being unavailable; the call's own time
// limit running out as a cancelled call.
[[nodiscard]] std::expected<std::string, PluginError> call(const PluginClient& client, std::string_view method,
                                                           std::string message) {
  dovek_http::grpc_call::Call c{.url = client.origin + "/velmora.plugins.v1.Plugins/" + std::string(method),
                                .metadata = {{"authorization", client.authorization, true}},
                                .message = std::move(message),
                                .max_reply = kMaxReplyBytes};
  auto reply = dovek_http::grpc_call::unary(*client.http, c, client.stop);
  if (!reply) {
    using K = dovek_http::grpc_call::Failure::Kind;
    const auto& f = reply.error();
    // f.code is passed on only when none of the cases before it applies. A status of 16 passes
    // unchanged, while 17 becomes Unknown.
    if (f.kind == K::Connect)
      return std::unexpected(PluginError::request_failed(dovek_http::grpc_status::code::kUnavailable));
    if (f.kind == K::MissingStatus)
      return std::unexpected(PluginError::request_failed(dovek_http::grpc_status::code::kInternal));
    if (f.timed_out) return std::unexpected(PluginError::request_failed(dovek_http::grpc_status::code::kCancelled));
    // A number outside gRPC's codes names no status: a gRPC client reads it as Unknown.
    if (f.code > dovek_http::grpc_status::code::kUnauthenticated)
      return std::unexpected(PluginError::request_failed(dovek_http::grpc_status::code::kUnknown));
    return std::unexpected(PluginError::request_failed(f.code));
  }
  return std::move(*reply);
}

// Passes a failed call's error on unchanged. T appears only in the result, so the caller has to
// name it. A reply that came with an OK status but does not decode as T is reported as Internal.
template <class T>
[[nodiscard]] std::expected<T, PluginError> decoded(const std::expected<std::string, PluginError>& reply) {
  if (!reply) return std::unexpected(reply.error());
  auto m = dovek_formats::protobuf::decode<T>(*reply);
  if (!m) return std::unexpected(PluginError::request_failed(dovek_http::grpc_status::code::kInternal));
  return std::move(*m);
}

// The UTF-8 check has to come before the loop, which steps from character to character by the
// decoded length. Looking at whole characters matters: the bytes C2 85 are no ASCII controls, yet
// together they are U+0085 and are refused.
bool organization_ok(const std::string& org) {
  if (org.empty() || org.size() > kMaxOrganizationBytes || !dovek_text::is_valid_utf8(org)) return false;
  for (size_t i = 0; i < org.size();) {
    auto d = dovek_text::decode(org, i);
    if (is_control(d.c)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace

std::expected<PluginClient, PluginError> connect(std::optional<std::string> organization, const std::string& endpoint,
                                                 const std::string& token, const ChannelOptions& channel) {
  auto url = endpoint_url(endpoint);
  if (!url) return std::unexpected(url.error());
  const std::string authorization = "Bearer " + token;
  if (!header_value_ok(authorization)) return std::unexpected(PluginError::invalid_response("access credential"));
  dovek_http::ClientOptions options;
  options.timeout = 15s;
  options.connect_timeout = 5s;
  // Without TLS there is no handshake in which to agree on HTTP/2, so over plain http the client
  // has to speak it from the first byte.
  options.http2_prior_knowledge = url->scheme() != "https";
  options.test_ca_file = channel.test_ca_file;
  std::string origin = url->scheme() + "://" + *url->host();
  if (url->port()) origin += ":" + std::to_string(*url->port());
  auto http = std::make_shared<const dovek_http::Client>(std::move(options));
  // The connection is made now, so an unreachable service is known before the first call.
  if (auto opened = http->open(origin + "/"); !opened)
    return std::unexpected(PluginError::connect(opened.error().to_string()));
  // stop is left at its default, a token that never asks to stop; an owner that wants to cancel
  // calls sets it afterwards.
  return PluginClient{.http = std::move(http),
                      .origin = std::move(origin),
                      .organization = std::move(organization),
                      .authorization = authorization};
}

std::expected<std::vector<pv1::Installation>, PluginError> list(const PluginClient& client) {
  pv1::ListRequest request{.organization_id = client.organization};
  auto reply = decoded<pv1::ListResponse>(call(client, "List", dovek_formats::protobuf::encode(request)));
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->installations);
}

// Returns the whole catalog or an error, never the pages gathered so far. The organization adopted
// from a good page stays in the client even when a later page fails.
std::expected<Catalog, PluginError> catalog(PluginClient& client) {
  Catalog gathered;
  uint32_t offset = 0;
  for (size_t pages = 1;; ++pages) {
    pv1::CatalogRequest request{.organization_id = client.organization, .offset = offset};
    auto page = decoded<pv1::CatalogResponse>(call(client, "Catalog", dovek_formats::protobuf::encode(request)));
    if (!page) return std::unexpected(page.error());
    // Without an organization in the client, the first page may name any valid one. From then on
    // each page is compared with it, so the service cannot switch organizations between pages.
    if (!organization_ok(page->organization_id) ||
        (client.organization && *client.organization != page->organization_id)) {
      return std::unexpected(PluginError::invalid_response("catalog organization"));
    }
    client.organization = page->organization_id;
    // Checked before anything is added. 128 pages of 32 packages reach 4096 exactly; one package
    // more is refused.
    if (page->packages.size() > kMaxCatalogPage || gathered.packages.size() + page->packages.size() > kMaxCatalog)
      return std::unexpected(PluginError::invalid_response("catalog size"));
    for (auto& p : page->packages) gathered.packages.push_back(std::move(p));
    if (!page->next_offset) {
      gathered.organization_id = *client.organization;
      return gathered;
    }
    // The offset must rise strictly, so a first page that names 0 as the next one is refused
    // instead of being fetched for ever. Page 4096 may be the last but may not name a further one.
    if (*page->next_offset <= offset || pages == kMaxCatalogPages)
      return std::unexpected(PluginError::invalid_response("catalog pagination"));
    offset = *page->next_offset;
  }
}

std::expected<pv1::Installation, PluginError> install(const PluginClient& client, const std::string& plugin_id,
                                                      const std::string& revision, int64_t generation) {
  pv1::InstallRequest request{
      .organization_id = client.organization, .plugin_id = plugin_id, .revision = revision, .generation = generation};
  auto reply = decoded<pv1::Installation>(call(client, "Install", dovek_formats::protobuf::encode(request)));
  // Comes before anyone looks at the reply, so no error path can skip it.
  note_integration_change();
  return reply;
}

std::expected<void, PluginError> uninstall(const PluginClient& client, const std::string& plugin_id,
                                           int64_t generation) {
  pv1::UninstallRequest request{
      .organization_id = client.organization, .plugin_id = plugin_id, .generation = generation};
  // Nothing in the response is used, but it is still decoded: an unreadable one counts as a failed
  // call.
  auto reply = decoded<pv1::UninstallResponse>(call(client, "Uninstall", dovek_formats::protobuf::encode(request)));
  note_integration_change();
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<pv1::ResolvedPlugin, PluginError> resolve_call(const PluginClient& client, const std::string& plugin_id) {
  pv1::ResolveRequest request{.organization_id = client.organization, .plugin_id = plugin_id};
  return decoded<pv1::ResolvedPlugin>(call(client, "Resolve", dovek_formats::protobuf::encode(request)));
}

// Fetches a single chunk starting at `offset`. Advancing the offset, joining the chunks and
// checking them are left to the caller.
std::expected<pv1::Resource, PluginError> read_resource(const PluginClient& client, const std::string& organization_id,
                                                        const std::string& plugin_id, const std::string& revision,
                                                        const std::string& path, uint64_t offset) {
  pv1::ReadResourceRequest request{
      .organization_id = organization_id, .plugin_id = plugin_id, .revision = revision, .path = path, .offset = offset};
  return decoded<pv1::Resource>(call(client, "ReadResource", dovek_formats::protobuf::encode(request)));
}

}  // namespace dovek_runtime::plugins
