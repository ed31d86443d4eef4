#include "session-store/format/line.h"
#include "formats/record_shapes.h"

#include <utility>
#include <vector>

#include "fs/file.h"

namespace dovek_session_store::format {

using dovek_formats::In;
using dovek_formats::Mode;
using dovek_formats::ReadFailure;
using dovek_formats::json::Kind;

namespace {

constexpr size_t kLineBufferStart = 128;
constexpr size_t kStreamFlushAt = 64 * 1024;

template <size_t I>
SessionItem read_kind_data(In in) {
  if constexpr (I == static_cast<size_t>(ItemKind::TurnComplete)) {
    if (!in.is_null()) in.fail_type("unit variant SessionItem::TurnComplete");
    return SessionItem::turn_complete();
  } else {
    using T = std::variant_alternative_t<I, ItemData>;
    T v{};
    dovek_formats::Codec<T>::read(in, v);
    return SessionItem::make<static_cast<ItemKind>(I)>(std::move(v));
  }
}

template <size_t... I>
constexpr auto data_readers(std::index_sequence<I...>) {
  return std::array<SessionItem (*)(In), sizeof...(I)>{&read_kind_data<I>...};
}

constexpr auto kDataReaders = data_readers(std::make_index_sequence<std::variant_size_v<ItemData>>());

}  // namespace

SessionItem SessionItem::read_data(Kind kind, In data) { return kDataReaders[static_cast<size_t>(kind)](data); }

std::expected<std::string, dovek_formats::WriteError> encode_line(const SessionLine& line) {
  std::string text;
  text.reserve(kLineBufferStart);
  try {
    dovek_formats::Writer w(text);
    dovek_formats::write(w, line);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(dovek_formats::WriteError{f.message});
  }
  text.push_back('\n');
  return text;
}

std::string message_of(const LineStreamError& e) {
  if (const auto* w = std::get_if<dovek_formats::WriteError>(&e)) return w->message;
  return std::get<dovek_fs::io::IoError>(e).message();
}

std::expected<void, LineStreamError> LineStream::write(const SessionLine& line) {
  size_t mark = buffer_.size();
  try {
    dovek_formats::Writer w(buffer_);
    dovek_formats::write(w, line);
  } catch (const dovek_formats::WriteFailure& f) {
    buffer_.resize(mark);
    return std::unexpected(LineStreamError(dovek_formats::WriteError{f.message}));
  }
  buffer_.push_back('\n');
  if (buffer_.size() >= kStreamFlushAt) {
    if (auto flushed = flush(); !flushed) return std::unexpected(LineStreamError(std::move(flushed.error())));
  }
  return {};
}

std::expected<void, dovek_fs::io::IoError> LineStream::flush() {
  size_t done = 0;
  auto written = dovek_fs::file::write_all(fd_, buffer_, &done);
  // What reached the file is gone from the buffer either way.
  buffer_.erase(0, done);
  return written;
}

std::expected<SessionLine, dovek_formats::ReadError> read_line(std::string_view text) {
  return dovek_formats::from_json<SessionLine>(text);
}

}  // namespace dovek_session_store::format

namespace dovek_session_store::format {

namespace {

// The record of a line: its kind, and its data under every kind but "turn_complete".
struct ItemContent {
  static constexpr const auto& kinds = kItemKindNames;
  static size_t kind(const SessionItem& v) { return static_cast<size_t>(v.kind()); }
  static bool has_data(const SessionItem& v) { return v.kind() != ItemKind::TurnComplete; }
  static void write_data(dovek_formats::Writer& w, const SessionItem& v) {
    std::visit(
        [&](const auto& d) {
          const auto& v = detail::unbox(d);
          if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) dovek_formats::write(w, v);
        },
        v.data());
  }
  static void read(size_t kind, const In* data, const In& at, SessionItem& out) {
    if (!data) {
      if (kind != static_cast<size_t>(ItemKind::TurnComplete)) at.fail("missing field `data`");
      out = SessionItem::turn_complete();
      return;
    }
    out = SessionItem::read_data(static_cast<ItemKind>(kind), *data);
  }
};

}  // namespace

constexpr auto describe(dovek_formats::tag_t<SessionLine>) {
  using namespace dovek_formats;
  using L = SessionLine;
  return envelope<L, ItemContent>("SessionLine", "kind", "data", &L::item,
                                  opt("recency_at_unix_ms", &L::recency_at_unix_ms), opt("turn_id", &L::turn_id),
                                  req("ts", &L::ts));
}

}  // namespace dovek_session_store::format

DOVEK_DEFINE_SHAPE_CODEC(dovek_session_store::format::SessionLine);
