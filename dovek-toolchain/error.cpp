#include "dovek-toolchain/error.h"

#include <type_traits>

#include "text/utf8.h"

namespace dovek_toolchain {

std::string_view Error::label() const {
  if (auto* i = std::get_if<Invalid>(&value)) return i->label;
  return {};
}

std::string Error::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, BundleMissing>) {
          return "The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.";
        } else if constexpr (std::is_same_v<V, CredentialsUnavailable>) {
          return "This NORV command is unavailable in a Dovek session. Run norv visualize --help for Canvas usage. "
                 "Local commands include dev, capabilities, and visualize init, inspect, content, typecheck, or dev.";
        } else if constexpr (std::is_same_v<V, Absent>) {
          return "No managed NORV toolchain is selected. Run velmora toolchain setup with a qualified manifest and "
                 "its SHA-256.";
        } else if constexpr (std::is_same_v<V, Unsupported>) {
          return "This toolchain is not qualified for this host target.";
        } else if constexpr (std::is_same_v<V, Invalid>) {
          return "Toolchain verification failed: " + std::string(v.label) + ".";
        } else if constexpr (std::is_same_v<V, Cancelled>) {
          return "Toolchain preparation was cancelled.";
        } else if constexpr (std::is_same_v<V, Busy>) {
          return "The selected toolchain is in use or another setup is running; retry when it finishes.";
        } else if constexpr (std::is_same_v<V, Probe>) {
          return "Toolchain process failed its capability or version probe.";
        } else if constexpr (std::is_same_v<V, Io>) {
          return "Toolchain filesystem operation failed: " + v.error.message();
        } else if constexpr (std::is_same_v<V, Json>) {
          return "Invalid toolchain manifest: " + v.message;
        } else if constexpr (std::is_same_v<V, Download>) {
          return "Toolchain download failed.";
        } else if constexpr (std::is_same_v<V, Recovery>) {
          return "Toolchain replacement could not be restored; recovery files remain at " +
                 dovek_text::lossy_utf8(v.path.native()) + ".";
        } else {
          return "Toolchain preparation worker failed.";
        }
      },
      value);
}

std::string Error::debug() const {
  static constexpr std::string_view kNames[] = {"BundleMissing",
                                                "CredentialsUnavailable",
                                                "Absent",
                                                "Unsupported",
                                                "Invalid",
                                                "Cancelled",
                                                "Busy",
                                                "Probe",
                                                "Io",
                                                "Json",
                                                "Download",
                                                "Recovery",
                                                "Worker"};
  std::string out(kNames[value.index()]);
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Invalid>) out += "(" + std::string(v.label) + ")";
        else if constexpr (std::is_same_v<V, Io>) out += "(" + v.error.message() + ")";
        else if constexpr (std::is_same_v<V, Json>) out += "(" + v.message + ")";
        else if constexpr (std::is_same_v<V, Download> || std::is_same_v<V, Worker>) out += "(" + v.detail + ")";
        else if constexpr (std::is_same_v<V, Recovery>) out += "(" + dovek_text::lossy_utf8(v.path.native()) + ")";
      },
      value);
  return out;
}

}  // namespace dovek_toolchain
