/*
 * Builds the frames written to the audio helper and checks those that come from it. encode puts a
 * type byte and a length before the payload; decode gets the type and payload already separated by
 * the reader in helper.cpp. Outgoing types are 0x10 to 0x13 and incoming ones 1 to 4.
 */
#include "dovek-voice/pipe.h"

#include "text/utf8.h"

namespace dovek_voice::pipe {

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string frame(uint8_t type, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  out.push_back(static_cast<char>(type));
  put_u32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The casts stop a byte such as 0xFF from becoming -1 and filling the high bits. The caller makes
// sure that i + 1 is inside the string.
uint16_t u16_at(const std::string& s, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | (static_cast<uint8_t>(s[i + 1]) << 8));
}

}  // namespace

std::string ToHelper::encode() const {
  struct Encode {
    std::string operator()(const Start& s) const {
      std::string rate;
      put_u32(rate, s.rate);
      return frame(0x10, rate);
    }
    std::string operator()(const Play& p) const { return frame(0x11, p.audio); }
    std::string operator()(const StopPlayback&) const { return frame(0x12, {}); }
    std::string operator()(const Mute& m) const { return frame(0x13, std::string(1, m.muted ? '\1' : '\0')); }
  };
  return std::visit(Encode{}, value);
}

std::optional<FromHelper> FromHelper::decode(uint8_t type, std::string payload) {
  switch (type) {
    case 1:
      if (!payload.empty()) return std::nullopt;
      return FromHelper{Ready{}};
    case 2:
      return FromHelper{Audio{std::move(payload)}};
    case 3: {
      // The size is tested first, so payload[4] exists when it is read.
      if (payload.size() != 5 || static_cast<uint8_t>(payload[4]) > 1) return std::nullopt;
      return FromHelper{Levels{u16_at(payload, 0), u16_at(payload, 2), payload[4] == 1}};
    }
    case 4:
      // The text is later shown as the cause of the call's end, so broken UTF-8 is refused here.
      if (!dovek_text::is_valid_utf8(payload)) return std::nullopt;
      return FromHelper{Error{std::move(payload)}};
    default:
      return std::nullopt;
  }
}

}  // namespace dovek_voice::pipe
