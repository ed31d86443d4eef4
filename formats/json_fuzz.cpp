// libFuzzer target for the JSON text reader: any input must read or fail cleanly, and whatever
// reads must write and read back to the same value.

#include <cstdint>
#include <cstdlib>
#include <map>

#include "formats/record.h"
#include "formats/time.h"

namespace dovek_formats::fuzz {

enum class Level { Low, High, Auto };
constexpr auto describe(dovek_formats::tag_t<Level>) {
  return dovek_formats::enumeration<Level>("Level", {"low", "high", "auto"});
}

struct Part {
  std::string text;
  std::optional<uint32_t> width;
  Level level = Level::Auto;
  friend bool operator==(const Part&, const Part&) = default;
};
constexpr auto describe(dovek_formats::tag_t<Part>) {
  using namespace dovek_formats;
  // The three ways to describe a field are all in use: `text` must be present, `width` may be
  // absent, and `level` falls back to its member initializer, so {"text":"a"} reads with level
  // Auto.
  return record<Part>("Part", req("text", &Part::text), opt("width", &Part::width), def("level", &Part::level));
}

// Holds a part read buffered, as envelopes read their payloads.
struct Boxed {
  Part part;
  friend bool operator==(const Boxed&, const Boxed&) = default;
};

struct Line {
  std::optional<int64_t> recency_at_unix_ms;
  std::optional<std::string> turn_id;
  dovek_formats::Timestamp ts;
  std::vector<Part> parts;
  std::map<std::string, double> scores;
  Boxed boxed;
  dovek_formats::json::Value extra;
  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace dovek_formats::fuzz

// Writes the part with no wrapper of its own, so a Boxed has the same JSON as its Part; only
// reading differs, as it goes through in.buffered() first. The specialization has to be declared
// before anything instantiates Codec<Boxed>, so the description of Line must stay below it.
template <>
struct dovek_formats::Codec<dovek_formats::fuzz::Boxed> {
  static void write(Writer& w, const dovek_formats::fuzz::Boxed& b) { dovek_formats::write(w, b.part); }
  static void read(In in, dovek_formats::fuzz::Boxed& out) { read_record(in.buffered(), out.part); }
};

namespace dovek_formats::fuzz {
constexpr auto describe(dovek_formats::tag_t<Line>) {
  using namespace dovek_formats;
  return record<Line>("Line", opt("recency_at_unix_ms", &Line::recency_at_unix_ms), opt("turn_id", &Line::turn_id),
                      req("ts", &Line::ts), def("parts", &Line::parts, kSkipIfEmpty), def("scores", &Line::scores),
                      def("boxed", &Line::boxed), def("extra", &Line::extra));
}
}  // namespace dovek_formats::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Both the compact and the pretty text must parse back to an equal value. The tree is then read
  // as a Line just to run that path: the result is dropped, since a value that is no Line may
  // fail.
  if (auto v = dovek_formats::from_json<dovek_formats::json::Value>(text)) {
    auto again = dovek_formats::json::parse(v->dump());
    if (!again || !(*again == *v)) std::abort();
    auto pretty = dovek_formats::json::parse(v->dump_pretty());
    if (!pretty || !(*pretty == *v)) std::abort();
    (void)dovek_formats::from_value<dovek_formats::fuzz::Line>(*v);
  }

  // The typed reader starts again from the raw text. Input that is no Line is skipped, but once
  // one is read, failing to write it, read it back or get an equal record aborts.
  if (auto line = dovek_formats::from_json<dovek_formats::fuzz::Line>(text)) {
    auto written = dovek_formats::try_to_json(*line);
    if (!written) std::abort();
    auto back = dovek_formats::from_json<dovek_formats::fuzz::Line>(*written);
    if (!back || !(*back == *line)) std::abort();
  }
  return 0;
}
