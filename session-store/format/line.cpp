#include "session-store/format/line.h"
#include "formats/record.h"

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

// A `kind` or `data` member kept aside while the envelope is read.
struct Kept {
  In value;
  bool is_kind;
};

// Resolves the record from its kept `kind` and `data` members, in the order they stood. `read_kind`
// gives the kind's index; `read_data` reads the data of that kind, or decides what a line
// without data means (no In).
template <class ReadKind, class ReadData>
void resolve_record(const In& at, const std::vector<Kept>& kept, ReadKind read_kind, ReadData read_data) {
  if (kept.empty()) at.fail("missing field `kind`");
  if (kept[0].is_kind) {
    size_t kind = read_kind(kept[0].value);
    if (kept.size() == 1) {
      read_data(kind, std::optional<In>());
      return;
    }
    if (kept[1].is_kind) at.fail("duplicate field `kind`");
    read_data(kind, std::optional<In>(kept[1].value));
  } else {
    if (kept.size() == 1) at.fail("missing field `kind`");
    if (!kept[1].is_kind) at.fail("duplicate field `data`");
    size_t kind = read_kind(kept[1].value);
    read_data(kind, std::optional<In>(kept[0].value));
  }
  if (kept.size() > 2) at.fail(kept[2].is_kind ? "duplicate field `kind`" : "duplicate field `data`");
}

// Keeps a member that the envelope does not read itself; a syntax error inside it is raised now.
void keep_aside(const In::Member& m, std::vector<Kept>& kept) {
  In value = m.value.buffered();
  if (m.name == "kind") kept.push_back({value, true});
  else if (m.name == "data") kept.push_back({value, false});
}

void fail_duplicate(const In::Member& m, bool& seen) {
  if (seen) m.key.fail_after_key("duplicate field `" + std::string(m.name) + "`");
  seen = true;
}

}  // namespace

void SessionItem::serialize(dovek_formats::Writer& w) const {
  w.key("kind");
  w.string(kind_name());
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (!std::is_same_v<T, std::monostate>) {
          w.key("data");
          dovek_formats::Codec<T>::write(w, d);
        }
      },
      data_);
}

SessionItem SessionItem::read_data(Kind kind, In data) { return kDataReaders[static_cast<size_t>(kind)](data); }

void write_line(dovek_formats::Writer& w, const SessionItem& item, const dovek_formats::Timestamp& ts,
                const std::optional<std::string>& turn_id, std::optional<int64_t> recency_at_unix_ms) {
  w.begin_object();
  if (recency_at_unix_ms) {
    w.key("recency_at_unix_ms");
    w.i64(*recency_at_unix_ms);
  }
  if (turn_id) {
    w.key("turn_id");
    w.string(*turn_id);
  }
  w.key("ts");
  dovek_formats::Codec<dovek_formats::Timestamp>::write(w, ts);
  item.serialize(w);
  w.end_object();
}

std::expected<std::string, dovek_formats::WriteError> encode_line(const SessionItem& item,
                                                                  const dovek_formats::Timestamp& ts,
                                                                  const std::optional<std::string>& turn_id,
                                                                  std::optional<int64_t> recency_at_unix_ms) {
  std::string line;
  line.reserve(kLineBufferStart);
  try {
    dovek_formats::Writer w(line);
    write_line(w, item, ts, turn_id, recency_at_unix_ms);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(dovek_formats::WriteError{f.message});
  }
  line.push_back('\n');
  return line;
}

std::string message_of(const LineStreamError& e) {
  if (const auto* w = std::get_if<dovek_formats::WriteError>(&e)) return w->message;
  return std::get<dovek_fs::io::IoError>(e).message();
}

std::expected<void, LineStreamError> LineStream::write(const SessionItem& item, const dovek_formats::Timestamp& ts,
                                                       const std::optional<std::string>& turn_id,
                                                       std::optional<int64_t> recency_at_unix_ms) {
  size_t mark = buffer_.size();
  try {
    dovek_formats::Writer w(buffer_);
    write_line(w, item, ts, turn_id, recency_at_unix_ms);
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

std::expected<ValidatedLine, dovek_formats::ReadError> read_validated_line(std::string_view text) {
  return dovek_formats::from_json<ValidatedLine>(text);
}

}  // namespace dovek_session_store::format

using dovek_session_store::format::ItemKind;
using dovek_session_store::format::Kept;
using dovek_session_store::format::SessionItem;
using dovek_session_store::format::SessionLine;
using dovek_session_store::format::ValidatedLine;
using dovek_session_store::projection_scan::ValidatedProjection;

void dovek_formats::Codec<SessionLine>::write(Writer& w, const SessionLine& v) {
  dovek_session_store::format::write_line(w, v.item, v.ts, v.turn_id, v.recency_at_unix_ms);
}

void dovek_formats::Codec<SessionLine>::read(In in, SessionLine& out) {
  using namespace dovek_session_store::format;
  if (in.kind() != json::Kind::Object) in.fail_type("struct SessionLine");
  bool seen_ts = false, seen_turn = false, seen_recency = false;
  std::vector<Kept> kept;
  in.for_each_member([&](const In::Member& m) {
    if (m.name == "ts") {
      fail_duplicate(m, seen_ts);
      Codec<Timestamp>::read(m.value, out.ts);
    } else if (m.name == "turn_id") {
      fail_duplicate(m, seen_turn);
      if (m.value.is_null()) out.turn_id.reset();
      else out.turn_id = std::string(m.value.get_str());
    } else if (m.name == "recency_at_unix_ms") {
      fail_duplicate(m, seen_recency);
      if (m.value.is_null()) out.recency_at_unix_ms.reset();
      else out.recency_at_unix_ms = m.value.get_int<int64_t>("i64");
    } else {
      keep_aside(m, kept);
    }
  });
  if (!seen_ts) in.fail("missing field `ts`");
  In at = in.with_mode(Mode::Buffered);
  try {
    resolve_record(
        at, kept, [](In v) { return read_unit_variant(v, kItemKindNames); },
        [&](size_t kind, std::optional<In> data) {
          if (!data) {
            if (kind != static_cast<size_t>(ItemKind::TurnComplete)) at.fail("missing field `data`");
            out.item = SessionItem::turn_complete();
            return;
          }
          out.item = SessionItem::read_data(static_cast<ItemKind>(kind), *data);
        });
  } catch (ReadFailure& f) {
    in.place_after(f.error);
    throw;
  }
}

void dovek_formats::Codec<ValidatedLine>::read(In in, ValidatedLine& out) {
  using namespace dovek_session_store::format;
  if (in.kind() != json::Kind::Object) in.fail_type("struct ValidatedLine");
  bool seen_ts = false;
  std::vector<Kept> kept;
  in.for_each_member([&](const In::Member& m) {
    if (m.name == "ts") {
      fail_duplicate(m, seen_ts);
      Codec<Timestamp>::read(m.value, out.ts);
    } else {
      keep_aside(m, kept);
    }
  });
  if (!seen_ts) in.fail("missing field `ts`");
  In at = in.with_mode(Mode::Buffered);
  try {
    resolve_record(
        at, kept, [](In v) { return read_unit_variant(v, ValidatedProjection::kKindNames); },
        [&](size_t kind, std::optional<In> data) {
          if (!data) at.fail("missing field `data`");
          out.projection.kind = static_cast<ValidatedProjection::Kind>(kind);
          dovek_session_store::projection_scan::read_projection_data(*data, out.projection);
        });
  } catch (ReadFailure& f) {
    in.place_after(f.error);
    throw;
  }
}
