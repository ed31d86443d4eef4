#pragma once

// The failure of a project operation, in the order of its kinds.

#include <string>
#include <type_traits>
#include <variant>

#include "dovek-app-server/workspace/error.h"
#include "fs/io_error.h"

namespace dovek_app_server::projects {

class ProjectError {
 public:
  // A value that cannot be accepted; `text` is the fixed sentence.
  struct Invalid {
    std::string text;
  };
  // The project named does not exist.
  struct Missing {};
  // Refused with a composed sentence (a folder of another project, a project context rule).
  struct Message {
    std::string text;
  };
  struct Workspace {
    workspace::WorkspaceError error;
  };
  // The catalog could not be saved; `error` is why.
  struct Storage {
    dovek_fs::io::IoError error;
  };
  // The catalog could not be read.
  struct Read {};
  using Variant = std::variant<Invalid, Missing, Message, Workspace, Storage, Read>;

  template <class T>
  requires std::is_constructible_v<Variant, T> ProjectError(T v)  // NOLINT(google-explicit-constructor)
      : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  std::string to_string() const;

 private:
  Variant v_;
};

}  // namespace dovek_app_server::projects
