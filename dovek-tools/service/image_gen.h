/*
 * Defines the identity an image request carries and the error type shared by the image_gen code.
 * An Error holds one alternative of a variant; message() turns it into the text to show, and
 * cause() gives the underlying reason where the alternative wraps one. An Operation nests another
 * Error, so a failure can be relabelled with the id needed to recover it without losing its own
 * text.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/path_policy.h"
#include "fs/io_error.h"
#include "http/grpc_status.h"

namespace dovek_tools::image_gen {

// Who an image request is made for: the signed-in account, its selected organization (a
// canonical UUID) and the bearer token for the image service and Storage.
struct ImageIdentity {
  std::string account;
  std::string organization;
  std::string token;
};

struct Error {
  struct Invalid {
    std::string problem;
  };
  struct Unavailable {};
  struct Credentials {};
  struct Identity {};
  struct Busy {};
  struct Io {
    dovek_fs::io::IoError error;
  };
  struct Path {
    path_policy::PathError error;
  };
  struct Rpc {
    uint32_t code;
  };
  struct Transport {};
  struct Storage {};
  // Error is still incomplete here and can't be held by value, so a shared pointer carries the
  // nested one, and copies share it. message() and cause() dereference source unchecked: it must
  // not be null, which operation() ensures.
  struct Operation {
    std::string operation;
    std::shared_ptr<const Error> source;
  };
  std::variant<Invalid, Unavailable, Credentials, Identity, Busy, Io, Path, Rpc, Transport, Storage, Operation> value;

  [[nodiscard]] static Error operation(std::string id, Error source) {
    return Error{Operation{std::move(id), std::make_shared<const Error>(std::move(source))}};
  }

  // The visitor has a lambda for every alternative and no catch-all, so a new alternative without
  // a text here does not compile. An Operation recurses into its source and puts that text between
  // the id and the recovery instruction.
  std::string message() const {
    return std::visit(
        errors::overloaded{
            [](const Invalid& v) { return v.problem; },
            [](const Unavailable&) { return std::string("Image generation requires Velmora login"); },
            [](const Credentials&) {
              return std::string(
                  "Image credentials or organization are unavailable; sign in and select an organization");
            },
            [](const Identity&) {
              return std::string("Image operation belongs to another account, organization, workspace or endpoint");
            },
            [](const Busy&) { return std::string("Image operation is already running locally"); },
            [](const Io& v) { return "Image file operation failed: " + v.error.message(); },
            [](const Path& v) { return v.error.message(); },
            [](const Rpc& v) {
              return "Image service returned " + std::string(dovek_http::grpc_status::code_description(v.code)) +
                     "; recover the same operation";
            },
            [](const Transport&) { return std::string("Image service connection failed; recover the same operation"); },
            [](const Storage&) { return std::string("Image Storage request failed; recover the same operation"); },
            [](const Operation& v) {
              return "Image operation " + v.operation + ": " + v.source->message() +
                     ". Use image_gen with recover_operation_id=" + v.operation + "; do not generate again";
            },
        },
        value);
  }
  // For an Operation this is the full message of the wrapped error, not that error's own cause.
  // Alternatives that wrap nothing, such as Busy or Rpc, give nullopt.
  std::optional<std::string> cause() const {
    if (auto* io = std::get_if<Io>(&value)) return io->error.message();
    if (auto* p = std::get_if<Path>(&value)) return p->error.cause();
    if (auto* o = std::get_if<Operation>(&value)) return o->source->message();
    return std::nullopt;
  }
};

}  // namespace dovek_tools::image_gen
