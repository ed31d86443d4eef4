/*
 * Fills a single static table from two libraries, libwebp and its demuxer, and succeeds only when
 * both are complete.
 */
#include "dynlib/webp.h"

namespace dovek_dynlib {

std::expected<const Webp*, Error> webp() {
  static const auto loaded = []() -> std::expected<const Webp*, Error> {
    static Webp api;
    Loader lib("libwebp.so.7");
    lib.bind(api.WebPGetFeaturesInternal, "WebPGetFeaturesInternal");
    lib.bind(api.WebPDecodeRGBA, "WebPDecodeRGBA");
    lib.bind(api.WebPFree, "WebPFree");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    // Reached only when libwebp bound completely, so a libwebp failure is reported first. A
    // separate loader keeps the demuxer's own name in its error messages.
    Loader demux("libwebpdemux.so.2");
    demux.bind(api.WebPAnimDecoderOptionsInitInternal, "WebPAnimDecoderOptionsInitInternal");
    demux.bind(api.WebPAnimDecoderNewInternal, "WebPAnimDecoderNewInternal");
    demux.bind(api.WebPAnimDecoderHasMoreFrames, "WebPAnimDecoderHasMoreFrames");
    demux.bind(api.WebPAnimDecoderGetNext, "WebPAnimDecoderGetNext");
    demux.bind(api.WebPAnimDecoderDelete, "WebPAnimDecoderDelete");
    if (auto ok = demux.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
