/*
 * Wraps the generic frame functions of dovek_rpc for the two frame types: a received client body
 * goes through accept_client_frame to decode_client_frame and comes out as a frame to route or as
 * a ready error reply.
 */
#include "dovek-protocol/v1/codec.h"

namespace dovek_protocol::v1 {

std::expected<ClientFrame, dovek_rpc::FrameError> decode_client_frame(std::string_view body, std::string* detail) {
  auto frame = dovek_rpc::decode_body<ClientFrame>(body, detail);
  // The generic decoder accepts a body without a member, such as 38 01, so it is refused here. No
  // text is added to detail.
  if (frame && !frame->frame) return std::unexpected(dovek_rpc::FrameError::Invalid);
  return frame;
}

std::expected<ServerFrame, dovek_rpc::FrameError> decode_server_frame(std::string_view body, std::string* detail) {
  return dovek_rpc::decode_body<ServerFrame>(body, detail);
}

ServerFrame invalid_client_frame_reply() {
  ServerFrame reply;
  Error& error = reply.set_response().set_error();
  error.code = ErrorCode::InvalidRequest;
  error.message = "invalid client frame";
  return reply;
}

std::expected<ClientFrame, ServerFrame> accept_client_frame(std::string_view body) {
  auto frame = decode_client_frame(body);
  if (frame) return std::move(*frame);
  return std::unexpected(invalid_client_frame_reply());
}

std::expected<std::string, dovek_rpc::FrameError> encode_frame(const ServerFrame& frame) {
  return dovek_rpc::encode_frame(frame);
}

std::expected<std::string, dovek_rpc::FrameError> encode_frame(const ClientFrame& frame) {
  return dovek_rpc::encode_frame(frame);
}

}  // namespace dovek_protocol::v1
