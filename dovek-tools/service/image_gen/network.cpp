/*
 * Carries one image request to the service and turns the reply into a typed result or an Error.
 * The message definitions at the top tie the reply's structs to their protobuf field numbers, and
 * the decoder in generate_image relies on them. That function checks the endpoint and token before
 * it creates a client, then encodes, sends and decodes in turn. The separate http() builds a
 * client with shorter limits for downloads and shares nothing with the call.
 */
#include "dovek-tools/service/image_gen/network.h"

#include <chrono>

#include "dovek-tools/service/storage.h"
#include "formats/protobuf_fields.h"
#include "http/grpc_call.h"

namespace ig = dovek_tools::image_gen;

DOVEK_DECLARE_MESSAGE(ig::GeneratedImage);
DOVEK_DECLARE_MESSAGE(ig::ImageRefusal);
DOVEK_DECLARE_MESSAGE(ig::NoImage);
DOVEK_DECLARE_MESSAGE(ig::GenerationPending);
DOVEK_DECLARE_MESSAGE(ig::GenerationOutcomeUnknown);

DOVEK_DEFINE_MESSAGE(ig::GeneratedImage, "GeneratedImage", field<&ig::GeneratedImage::file_id>(1, "file_id"),
                     field<&ig::GeneratedImage::display_url>(2, "display_url"),
                     field<&ig::GeneratedImage::mime_type>(3, "mime_type"),
                     field<&ig::GeneratedImage::width>(4, "width"), field<&ig::GeneratedImage::height>(5, "height"),
                     field<&ig::GeneratedImage::text>(6, "text"));
DOVEK_DEFINE_MESSAGE(ig::ImageRefusal, "ImageRefusal", field<&ig::ImageRefusal::message>(1, "message"));
DOVEK_DEFINE_MESSAGE(ig::NoImage, "NoImage", field<&ig::NoImage::text>(1, "text"));
DOVEK_DEFINE_EMPTY_MESSAGE(ig::GenerationPending, "GenerationPending");
DOVEK_DEFINE_MESSAGE(ig::GenerationOutcomeUnknown, "GenerationOutcomeUnknown",
                     field<&ig::GenerationOutcomeUnknown::message>(1, "message"));
// Variant index N travels as field N + 3: GeneratedImage, index 1, is field 4, and
// GenerationOutcomeUnknown, index 5, is field 8. Index 0, the monostate, has no field, so a reply
// without an outcome stays there. Reordering the variant's types would change what each field
// number decodes to.
DOVEK_DEFINE_MESSAGE(ig::GenerateImageResponse, "GenerateImageResponse",
                     field<&ig::GenerateImageResponse::operation_id>(1, "operation_id"),
                     field<&ig::GenerateImageResponse::request_id>(2, "request_id"),
                     field<&ig::GenerateImageResponse::model>(3, "model"),
                     oneof<&ig::GenerateImageResponse::outcome, 1>(4, "outcome"),
                     oneof<&ig::GenerateImageResponse::outcome, 2>(5, "outcome"),
                     oneof<&ig::GenerateImageResponse::outcome, 3>(6, "outcome"),
                     oneof<&ig::GenerateImageResponse::outcome, 4>(7, "outcome"),
                     oneof<&ig::GenerateImageResponse::outcome, 5>(8, "outcome"));

namespace dovek_tools::image_gen::network {

std::expected<dovek_http::Client, Error> http() {
  dovek_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.timeout = std::chrono::seconds(60);
  return dovek_http::Client(std::move(options));
}

std::expected<GenerateImageResponse, Error> generate_image(std::string_view endpoint, const ImageIdentity& identity,
                                                           const GenerateImageRequest& request, std::stop_token stop) {
  auto root = storage::service_root(endpoint);
  if (!root)
    return std::unexpected(Error{Error::Invalid{"Image endpoints must be HTTPS host roots (HTTP only on loopback)"}});
  std::string bearer = "Bearer " + identity.token;
  // The loop reads unsigned bytes, so values from 128 up pass; with a signed char they would be
  // negative and count as control characters. Tab is allowed, while a newline, as in "a\nb", would
  // break the header line and gives Credentials before anything is sent.
  for (unsigned char c : bearer)
    if ((c < 32 && c != '\t') || c == 127) return std::unexpected(Error{Error::Credentials{}});

  dovek_http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  // Matches the "270S" sent in grpc-timeout below, so client and server work to the same limit;
  // change both together.
  options.timeout = std::chrono::seconds(270);
  // Plain http has no TLS handshake in which to agree on HTTP/2, which gRPC needs, so the client
  // must speak it from the first byte.
  options.http2_prior_knowledge = root->scheme() == "http";
  dovek_http::Client client(std::move(options));
  dovek_http::grpc_call::Call call{root->origin() + std::string(kGenerateImagePath),
                                   {{"grpc-timeout", "270S"}, {"authorization", std::move(bearer), true}},
                                   dovek_formats::protobuf::encode(request)};
  auto reply = dovek_http::grpc_call::unary(client, call, stop);
  if (!reply) {
    // A failed connection is kept apart from a call that ended with a status, because the two give
    // different messages.
    if (reply.error().kind == dovek_http::grpc_call::Failure::Kind::Connect)
      return std::unexpected(Error{Error::Transport{}});
    return std::unexpected(Error{Error::Rpc{reply.error().code}});
  }
  auto decoded = dovek_formats::protobuf::decode<GenerateImageResponse>(*reply);
  // A reply that arrived but does not decode is reported as gRPC status Internal, in the same form
  // as a failure the server sent.
  if (!decoded) return std::unexpected(Error{Error::Rpc{dovek_http::grpc_status::code::kInternal}});
  return std::move(*decoded);
}

}  // namespace dovek_tools::image_gen::network
