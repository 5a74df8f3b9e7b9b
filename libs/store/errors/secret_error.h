// The error of every secret-store operation. A plain value: copy it, pass it
// between threads; message() is the text shown to the learner.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrani::store {

class SecretError {
 public:
  struct Unavailable { std::string reason; };
  struct Unreadable { std::string account; std::string detail; };
  struct TooLarge { std::string label; std::uint64_t size = 0; std::uint64_t limit = 0; };
  struct NotInUse {};
  using Kind = std::variant<Unavailable, Unreadable, TooLarge, NotInUse>;

  // Implicit from any case (or a Kind).
  template <typename Case>
    requires(!std::same_as<std::remove_cvref_t<Case>, SecretError> && std::is_constructible_v<Kind, Case>)
  SecretError(Case&& c) : kind_(std::forward<Case>(c)) {}  // NOLINT
  static SecretError unavailable(std::string reason) { return Unavailable{std::move(reason)}; }
  static SecretError unreadable(std::string account, std::string detail) {
    return Unreadable{std::move(account), std::move(detail)};
  }
  static SecretError too_large(std::string label, std::uint64_t size, std::uint64_t limit) {
    return TooLarge{std::move(label), size, limit};
  }
  static SecretError not_in_use() { return NotInUse{}; }

  const Kind& kind() const { return kind_; }
  template <typename Case> bool is() const { return std::holds_alternative<Case>(kind_); }
  template <typename Case> const Case* as() const { return std::get_if<Case>(&kind_); }

  // "the system keychain is unavailable: {reason}" and so on.
  std::string message() const;

 private:
  Kind kind_;
};

}  // namespace veltrani::store
