/*
 * Binds the client-side session calls of libnghttp2 into a static table on the first call. Later
 * calls return the stored outcome, whether that is the table or the first error.
 */
#include "dynlib/nghttp2.h"

namespace dovek_dynlib {

std::expected<const Nghttp2*, Error> nghttp2() {
  static const auto loaded = []() -> std::expected<const Nghttp2*, Error> {
    static Nghttp2 api;
    Loader lib("libnghttp2.so.14");
    lib.bind(api.session_callbacks_new, "nghttp2_session_callbacks_new");
    lib.bind(api.session_callbacks_del, "nghttp2_session_callbacks_del");
    // Slot names are shorter than the exported names, and bind() casts whatever address it finds
    // to the slot's type. The compiler therefore cannot notice a string paired with the wrong
    // slot; each pair has to match the declaration in the header.
    lib.bind(api.set_on_header_callback, "nghttp2_session_callbacks_set_on_header_callback");
    lib.bind(api.set_on_frame_recv_callback, "nghttp2_session_callbacks_set_on_frame_recv_callback");
    lib.bind(api.set_on_data_chunk_recv_callback, "nghttp2_session_callbacks_set_on_data_chunk_recv_callback");
    lib.bind(api.set_on_stream_close_callback, "nghttp2_session_callbacks_set_on_stream_close_callback");
    lib.bind(api.session_client_new, "nghttp2_session_client_new");
    lib.bind(api.session_del, "nghttp2_session_del");
    lib.bind(api.submit_settings, "nghttp2_submit_settings");
    lib.bind(api.submit_request, "nghttp2_submit_request");
    lib.bind(api.submit_rst_stream, "nghttp2_submit_rst_stream");
    lib.bind(api.submit_ping, "nghttp2_submit_ping");
    lib.bind(api.session_resume_data, "nghttp2_session_resume_data");
    lib.bind(api.session_set_local_window_size, "nghttp2_session_set_local_window_size");
    lib.bind(api.session_mem_send, "nghttp2_session_mem_send");
    lib.bind(api.session_mem_recv, "nghttp2_session_mem_recv");
    lib.bind(api.session_want_write, "nghttp2_session_want_write");
    lib.bind(api.session_want_read, "nghttp2_session_want_read");
    lib.bind(api.strerror, "nghttp2_strerror");
    lib.bind(api.http2_strerror, "nghttp2_http2_strerror");
    // One check after all the binds is enough, since the loader remembers the first failure and a
    // partly filled table is not returned.
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
