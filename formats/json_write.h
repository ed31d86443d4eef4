#pragma once

// The JSON writer behind every record: compact, or indented for the files that are kept indented.
// Strings escape only '"', '\\' and control characters (\b \t \n \f \r, else \u00xx lower-case).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_formats {

struct WriteError {
  std::string message;
};

// Thrown inside writers; the top-level write functions turn it into a WriteError.
struct WriteFailure : std::exception {
  explicit WriteFailure(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

namespace json {
class Value;
}

// Appends the shortest text that reads back to `d` (finite values only): "1.0", "1.5", "1e16",
// "1.5e-7". Read errors show the same digits without an exponent (describe_float).
void append_float(std::string& out, double d);
void append_escaped(std::string& out, std::string_view s);

class Writer {
 public:
  // Output goes to `out`. With a sink, the buffer is handed to the sink whenever it grows past
  // `flush_at` bytes and at flush(); a sink that fails throws WriteFailure.
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  void set_sink(std::function<void(std::string_view)> sink, size_t flush_at = 1 << 16) {
    sink_ = std::move(sink);
    flush_at_ = flush_at;
  }
  void flush();

  void null();
  void boolean(bool b);
  void u64(uint64_t n);
  void i64(int64_t n);
  void f64(double d);  // non-finite: null
  void string(std::string_view s);
  // A path as a string; a path that is not UTF-8 fails the write.
  void path(const std::filesystem::path& p);
  void value(const json::Value& v);
  // Already formed JSON text, inserted as one value.
  void raw_value(std::string_view text);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  std::string& buffer() { return out_; }
  bool pretty() const { return pretty_; }

  // Records write every field, none left out by its description (absent optionals as null):
  // the full set of keys that a description knows.
  void set_every_field(bool on) { every_field_ = on; }
  bool every_field() const { return every_field_; }

 private:
  void before_value();
  void newline_indent();
  void maybe_flush() {
    if (sink_ && out_.size() >= flush_at_) flush();
  }

  std::string& out_;
  bool pretty_;
  // One entry per open container: whether it has no element yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
  bool every_field_ = false;
  std::function<void(std::string_view)> sink_;
  size_t flush_at_ = 0;
};

}  // namespace dovek_formats
