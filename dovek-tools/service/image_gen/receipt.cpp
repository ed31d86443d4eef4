/*
 * Maps the tool arguments and the operation receipt to JSON and back, and keeps the receipt on
 * disk. The describe functions list the fields once, and reading, writing and the argument schema
 * are derived from them. save_receipt encodes and then writes, while load_receipt reads under a
 * size limit and then decodes. Argument errors keep their detail for the caller, but receipt
 * errors are reduced to fixed messages.
 */
#include "dovek-tools/service/image_gen/receipt.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/service/image_gen/files.h"
#include "formats/json_schema.h"
#include "formats/record.h"
#include "fs/atomic.h"

namespace dovek_tools::image_gen {

namespace {

// Bytes as a JSON array of their values, 0 to 255.
struct ByteArrayCodec {
  // The unsigned loop variable matters: byte 0xFF must be written as 255, not as a negative
  // number. "\x0a\xff" becomes [10,255].
  static void write(dovek_formats::Writer& w, const std::string& v) {
    w.begin_array();
    for (unsigned char c : v) w.u64(c);
    w.end_array();
  }
  // Elements are read as uint8_t, so 256 or -1 fails instead of wrapping round. The kind is
  // checked first, and `out` is cleared so that old contents don't remain in front of the new
  // bytes.
  static void read(dovek_formats::In in, std::string& out) {
    if (in.kind() != dovek_formats::json::Kind::Array) in.fail_type("a sequence");
    out.clear();
    in.for_each_element(
        [&](const dovek_formats::In& e) { out.push_back(static_cast<char>(e.get_int<uint8_t>("u8"))); });
  }
};

[[nodiscard]] ImageError file_error(const dovek_fs::io::IoError& e) {
  return {"Image file operation failed: " + e.message()};
}

}  // namespace

constexpr auto describe(dovek_formats::tag_t<Args>) {
  using namespace dovek_formats;
  // kWriteNull keeps an unset value in the output as null. kSeqRequired concerns the array form,
  // where a missing position is an error: "{}" reads as empty Args, but a four-element array is
  // refused.
  constexpr uint32_t kOpt = kSeqRequired | kWriteNull;
  // The model is asked for every key, null (or empty) where a call takes none.
  constexpr bool kAsked = true;
  // The limits given in with(), such as the 5000 characters, describe the schema. Unknown keys are
  // refused, so a misspelt argument gives an error instead of being silently dropped.
  return record<Args>(
             "Args",
             opt("prompt", &Args::prompt, kOpt)
                 .with({.min_length = 1, .max_length = 5000, .nullable = true, .required = kAsked}),
             opt("output_path", &Args::output_path, kOpt)
                 .with({.description = "New descriptive .png, .jpg or .jpeg file. Existing files are never "
                                       "overwritten.",
                        .nullable = true,
                        .required = kAsked}),
             opt("aspect_ratio", &Args::aspect_ratio, kOpt)
                 .with({.one_of = kAspectRatios, .nullable = true, .null_first = true, .required = kAsked}),
             def("reference_image_paths", &Args::reference_image_paths, kSeqRequired)
                 .with({.max_items = kMaxReferences, .required = kAsked}),
             opt("recover_operation_id", &Args::recover_operation_id, kOpt)
                 .with({.description = "Use null for new generation. For recovery, use the UUID reported by an earlier "
                                       "operation, with prompt, output_path and aspect_ratio null and "
                                       "reference_image_paths empty. Never invent an ID.",
                        .nullable = true,
                        .required = kAsked}))
      .deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<Reference>) {
  using namespace dovek_formats;
  return record<Reference>("Reference", req("name", &Reference::name), req("mime", &Reference::mime),
                           req("digest", &Reference::digest));
}
constexpr auto describe(dovek_formats::tag_t<Receipt>) {
  using namespace dovek_formats;
  using R = Receipt;
  // Fields are written in this order. Unlike Args, a Receipt accepts unknown keys, but each field
  // listed here must be present. `request` needs its own codec because encoded protobuf is binary
  // and need not be valid UTF-8, which a JSON string requires.
  return record<R>("Receipt", req("input", &R::input), req("account", &R::account),
                   req("organization", &R::organization), req("workspace", &R::workspace),
                   req("endpoint", &R::endpoint), req("storage", &R::storage), req("output", &R::output),
                   req<ByteArrayCodec>("request", &R::request), req("references", &R::references));
}

// The ReadError is passed on whole, so its line, column and field name can be shown.
std::expected<Args, dovek_formats::ReadError> read_args(std::string_view text) {
  return dovek_formats::from_json<Args>(text);
}

std::expected<std::string, ImageError> encode_receipt(const Receipt& receipt) {
  auto text = dovek_formats::try_to_json(receipt);
  if (!text) return std::unexpected(ImageError{"Invalid image receipt"});
  return std::move(*text);
}

std::expected<Receipt, ImageError> decode_receipt(std::string_view bytes) {
  auto receipt = dovek_formats::from_json<Receipt>(bytes);
  if (!receipt) return std::unexpected(ImageError{"Invalid image operation receipt"});
  return std::move(*receipt);
}

std::expected<void, ImageError> save_receipt(const std::filesystem::path& operation_dir, const Receipt& receipt) {
  // Encoding comes before any disk access, so a receipt that cannot be encoded leaves the stored
  // one as it was.
  auto text = encode_receipt(receipt);
  if (!text) return std::unexpected(std::move(text.error()));
  // The atomic write replaces the file as a whole; a reader finds the old receipt or the new one,
  // not a part of either.
  auto written = dovek_fs::atomic::atomic_write_private_detailed(operation_dir / "receipt.json", *text);
  if (!written) return std::unexpected(file_error(written.error().error));
  return {};
}

std::expected<Receipt, ImageError> load_receipt(const std::filesystem::path& operation_dir) {
  auto bytes = files::read(operation_dir / "receipt.json", kMaxReceiptBytes);
  // Read failures such as a missing file or one that is too large keep their own message, which
  // tells them apart from a receipt that was read but did not decode.
  if (!bytes) return std::unexpected(ImageError{bytes.error().message()});
  return decode_receipt(*bytes);
}

// Built from the same description as the reader, but stricter: the schema asks for all five keys,
// while the reader accepts absent ones.
dovek_formats::json::Value args_schema() { return dovek_formats::json_schema<Args>(); }

}  // namespace dovek_tools::image_gen

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::image_gen::Args);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::image_gen::Reference);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::image_gen::Receipt);
