/*
 * Renders a StoreError by visiting its variant, with one lambda per case. A wrapped SecretError
 * renders itself, so its wording is the same whether or not it has been wrapped.
 */
#include "store/errors/store_error.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace veltrani::store {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

// The result is for display only: a replaced byte cannot be recovered from it, so code that
// reopens the file must use the path held in the case.
std::string show_path(const std::filesystem::path& p) { return core::utf8::lossy(p.native()); }

}  // namespace

std::string StoreError::message() const {
  // Of the texts held in the cases, only the unsafe id is quoted and escaped; the messages of
  // Corrupt and Other go in unchanged.
  return std::visit(
      Overload{
          [](const Io& e) { return fmt::format("I/O error at {}: {}", show_path(e.path), e.error.message()); },
          [](const Corrupt& e) { return fmt::format("corrupt store file {}: {}", show_path(e.path), e.message); },
          [](const FormatTooNew& e) {
            return fmt::format(
                "the app is older than its data \u2014 upgrade before touching the map (graph format {}, this build "
                "understands {})",
                e.found, e.supported);
          },
          [](const UnsafeId& e) { return "unsafe file id: " + core::utf8::debug_quoted(e.id); },
          [](const Other& e) { return e.message; },
          [](const SecretError& e) { return e.message(); },
      },
      kind_);
}

}  // namespace veltrani::store
