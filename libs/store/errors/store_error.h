// StoreError: the error of every store operation in the system. Each case
// renders its fixed text through message():
//   Io            "I/O error at {path}: {error}"
//   Corrupt       "corrupt store file {path}: {message}"
//   FormatTooNew  "the app is older than its data — upgrade before touching
//                  the map (graph format {found}, this build understands {supported})"
//   UnsafeId      "unsafe file id: " + the id quoted with escapes
//   Other         the message alone
//   Secret        the SecretError's own text
// Paths are shown with invalid UTF-8 as U+FFFD.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/io_error.h"
#include "store/errors/secret_error.h"

namespace veltrani::store {

class StoreError {
 public:
  struct Io { std::filesystem::path path; core::IoError error; };
  struct Corrupt { std::filesystem::path path; std::string message; };
  struct FormatTooNew { std::uint32_t found = 0; std::uint32_t supported = 0; };
  struct UnsafeId { std::string id; };
  struct Other { std::string message; };
  using Kind = std::variant<Io, Corrupt, FormatTooNew, UnsafeId, Other, SecretError>;

  // Implicit from any case, a SecretError, or a Kind.
  template <typename Case>
    requires(!std::same_as<std::remove_cvref_t<Case>, StoreError> && std::is_constructible_v<Kind, Case>)
  StoreError(Case&& c) : kind_(std::forward<Case>(c)) {}  // NOLINT

  static StoreError io(std::filesystem::path path, core::IoError error) {
    return Io{std::move(path), std::move(error)};
  }
  static StoreError corrupt(std::filesystem::path path, std::string message) {
    return Corrupt{std::move(path), std::move(message)};
  }
  static StoreError format_too_new(std::uint32_t found, std::uint32_t supported) {
    return FormatTooNew{found, supported};
  }
  static StoreError unsafe_id(std::string id) { return UnsafeId{std::move(id)}; }
  static StoreError other(std::string message) { return Other{std::move(message)}; }

  const Kind& kind() const { return kind_; }
  template <typename Case> bool is() const { return std::holds_alternative<Case>(kind_); }
  template <typename Case> const Case* as() const { return std::get_if<Case>(&kind_); }

  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace veltrani::store
