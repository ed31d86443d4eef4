/*
 * Models a Canvas failure as a value that holds one of several case structs, so code can return it
 * through std::expected and branch on the case instead of on text. Cases that need detail carry it
 * in fields; the others are empty tags. message() turns the case held into a readable sentence,
 * and cause() gives the bare I/O text when a File error is held.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "fs/io_error.h"

namespace dovek_tools::canvas {

struct CanvasError {
  struct SavedPreview {
    std::string id, reason;
  };
  struct LibraryUnavailable {};
  struct File {
    dovek_fs::io::IoError error;
  };
  struct Dependency {
    std::string message;
  };
  struct OutsideWorkspace {};
  struct InvalidMetadata {};
  struct ChangedIdentity {};
  struct StartFailed {};
  struct Timeout {};
  struct Cancelled {};
  struct RetirementFailed {};
  // An alternative added here also needs a lambda in message(), because std::visit must be
  // callable with each alternative; otherwise the code does not compile.
  std::variant<SavedPreview, LibraryUnavailable, File, Dependency, OutsideWorkspace, InvalidMetadata, ChangedIdentity,
               StartFailed, Timeout, Cancelled, RetirementFailed>
      value;

  std::string message() const {
    // std::visit requires the same return type from each lambda, which is why plain literals are
    // wrapped in std::string.
    return std::visit(
        errors::overloaded{
            [](const SavedPreview& v) {
              return "Saved visual " + v.id + ". Reopen this ID to retry its preview. " + v.reason;
            },
            [](const LibraryUnavailable&) {
              return std::string("The Visuals folder is unavailable. Check Documents access and retry.");
            },
            [](const File& v) { return "Could not access the Visuals folder: " + v.error.message(); },
            [](const Dependency& v) { return v.message; },
            [](const OutsideWorkspace&) { return std::string("Choose a Canvas folder inside this chat's workspace."); },
            [](const InvalidMetadata&) {
              return std::string("This folder does not contain supported Canvas metadata.");
            },
            [](const ChangedIdentity&) {
              return std::string("This Canvas identity belongs to another source folder.");
            },
            [](const StartFailed&) {
              return std::string(
                  "NORV Canvas could not start. Check that NORV supports Canvas and source dependencies are "
                  "installed.");
            },
            [](const Timeout&) { return std::string("Canvas preview did not become ready in time."); },
            [](const Cancelled&) { return std::string("Opening Canvas was interrupted."); },
            [](const RetirementFailed&) {
              return std::string(
                  "Canvas could not finish saving for the update. Retry, or explicitly stop the preview.");
            },
        },
        value);
  }
  // For a File error with text "x", message() adds the folder prefix while this returns just "x".
  // A Dependency gives none, since its text is already the whole message.
  std::optional<std::string> cause() const {
    if (auto* f = std::get_if<File>(&value)) return f->error.message();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::canvas
