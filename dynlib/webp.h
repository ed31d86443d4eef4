#pragma once

// libwebp and its demuxer: checks that still and animated WebP images decode.

#include <webp/decode.h>
#include <webp/demux.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Webp {
  decltype(&::WebPGetFeaturesInternal) WebPGetFeaturesInternal;
  decltype(&::WebPDecodeRGBA) WebPDecodeRGBA;
  decltype(&::WebPFree) WebPFree;
  decltype(&::WebPAnimDecoderOptionsInitInternal) WebPAnimDecoderOptionsInitInternal;
  decltype(&::WebPAnimDecoderNewInternal) WebPAnimDecoderNewInternal;
  decltype(&::WebPAnimDecoderHasMoreFrames) WebPAnimDecoderHasMoreFrames;
  decltype(&::WebPAnimDecoderGetNext) WebPAnimDecoderGetNext;
  decltype(&::WebPAnimDecoderDelete) WebPAnimDecoderDelete;

  // The header's inline entry points, which pass the ABI version these headers describe.
  VP8StatusCode WebPGetFeatures(const uint8_t* data, size_t size, WebPBitstreamFeatures* features) const {
    return WebPGetFeaturesInternal(data, size, features, WEBP_DECODER_ABI_VERSION);
  }
  int WebPAnimDecoderOptionsInit(WebPAnimDecoderOptions* options) const {
    return WebPAnimDecoderOptionsInitInternal(options, WEBP_DEMUX_ABI_VERSION);
  }
  WebPAnimDecoder* WebPAnimDecoderNew(const WebPData* data, const WebPAnimDecoderOptions* options) const {
    return WebPAnimDecoderNewInternal(data, options, WEBP_DEMUX_ABI_VERSION);
  }
};

// libwebp.so.7 and libwebpdemux.so.2, opened on the first call.
[[nodiscard]] std::expected<const Webp*, Error> webp();

}  // namespace dovek_dynlib
