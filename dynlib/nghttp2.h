/*
 * Declares a table of nghttp2 client functions whose types are taken from the library's own
 * header, so that callers reach them through pointers filled at run time.
 */
#pragma once

// nghttp2's client side: the frames of a streaming call that the HTTP layer drives itself.

#include <nghttp2/nghttp2.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

// decltype names each function without calling it or taking its address at run time, so the table
// creates no link-time dependency on the library.
struct Nghttp2 {
  decltype(&::nghttp2_session_callbacks_new) session_callbacks_new;
  decltype(&::nghttp2_session_callbacks_del) session_callbacks_del;
  decltype(&::nghttp2_session_callbacks_set_on_header_callback) set_on_header_callback;
  decltype(&::nghttp2_session_callbacks_set_on_frame_recv_callback) set_on_frame_recv_callback;
  decltype(&::nghttp2_session_callbacks_set_on_data_chunk_recv_callback) set_on_data_chunk_recv_callback;
  decltype(&::nghttp2_session_callbacks_set_on_stream_close_callback) set_on_stream_close_callback;
  // nghttp2 copies the callbacks into the new session, so the callbacks object may be deleted once
  // this returns.
  decltype(&::nghttp2_session_client_new) session_client_new;
  decltype(&::nghttp2_session_del) session_del;
  decltype(&::nghttp2_submit_settings) submit_settings;
  decltype(&::nghttp2_submit_request) submit_request;
  decltype(&::nghttp2_submit_rst_stream) submit_rst_stream;
  decltype(&::nghttp2_submit_ping) submit_ping;
  decltype(&::nghttp2_session_resume_data) session_resume_data;
  decltype(&::nghttp2_session_set_local_window_size) session_set_local_window_size;
  decltype(&::nghttp2_session_mem_send) session_mem_send;
  decltype(&::nghttp2_session_mem_recv) session_mem_recv;
  decltype(&::nghttp2_session_want_write) session_want_write;
  decltype(&::nghttp2_session_want_read) session_want_read;
  // Describes the library's own negative error codes; http2_strerror names the protocol's error
  // codes, such as those carried by RST_STREAM.
  decltype(&::nghttp2_strerror) strerror;
  decltype(&::nghttp2_http2_strerror) http2_strerror;
};

// libnghttp2.so.14 (libcurl's own), opened on the first call.
[[nodiscard]] std::expected<const Nghttp2*, Error> nghttp2();

}  // namespace dovek_dynlib
