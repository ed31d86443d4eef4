#pragma once

// Envelope decoding and framing of the app-server protocol on top of the generated messages.

#include <expected>
#include <string>
#include <string_view>

#include "dovek-protocol/v1/dovek.pb.h"
#include "rpc/frame.h"

namespace dovek_protocol::v1 {

// A client frame body: a decode failure, and a frame with no member (an empty body, or only
// unknown fields), are both Invalid; `detail` gets the decoder's text where there is one. The
// stream stays on a frame boundary, so the connection reads on.
[[nodiscard]] std::expected<ClientFrame, dovek_rpc::FrameError> decode_client_frame(std::string_view body,
                                                                                    std::string* detail = nullptr);
// A server frame body, as the daemon client reads it.
[[nodiscard]] std::expected<ServerFrame, dovek_rpc::FrameError> decode_server_frame(std::string_view body,
                                                                                    std::string* detail = nullptr);

// What a connection sends back for a body that decode_client_frame refuses: a Response with id 0
// and the error InvalidRequest "invalid client frame". The decode error itself is not shown.
ServerFrame invalid_client_frame_reply();
// One received body as a connection takes it: the frame to route, or, when it is refused, the
// reply to send (like any other message) before reading on. Nothing of a refused body reaches a
// handler.
[[nodiscard]] std::expected<ClientFrame, ServerFrame> accept_client_frame(std::string_view body);

[[nodiscard]] std::expected<std::string, dovek_rpc::FrameError> encode_frame(const ServerFrame& frame);
[[nodiscard]] std::expected<std::string, dovek_rpc::FrameError> encode_frame(const ClientFrame& frame);

}  // namespace dovek_protocol::v1
