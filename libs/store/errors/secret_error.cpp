/*
 * Renders a SecretError by visiting its variant with one lambda per case. A case added to Kind
 * without a lambda here fails to compile, so none can go without a text.
 */
#include "store/errors/secret_error.h"

#include <fmt/format.h>

namespace veltrani::store {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string SecretError::message() const {
  return std::visit(
      Overload{
          [](const Unavailable& e) { return fmt::format("the system keychain is unavailable: {}", e.reason); },
          [](const Unreadable& e) {
            return fmt::format("a keychain entry is unreadable ({}): {}", e.account, e.detail);
          },
          [](const TooLarge& e) {
            return fmt::format("a keychain entry is too large ({}): {} bytes, limit {}", e.label, e.size, e.limit);
          },
          [](const NotInUse&) {
            // Built as a std::string because std::visit needs the same return type from each
            // lambda; a bare literal would not compile beside the fmt::format results.
            return std::string("no system keychain is in use (credentials stay in protected files)");
          },
      },
      kind_);
}

}  // namespace veltrani::store
