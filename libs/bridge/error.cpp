/*
 * Maps the alternative a BridgeError holds to its text by visiting the variant, and to the coarser
 * engine failure kind by type checks.
 */
#include "bridge/error.h"

#include <fmt/format.h>

namespace veltrani::bridge {

namespace {
// Inherits the call operators of all the lambdas, so overload resolution picks the one for the
// held alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string BridgeError::message() const {
  // There is no catch-all lambda, so an alternative added to Value without a text here does not
  // compile. std::visit needs one result type, hence the std::string around the fixed texts: a
  // bare literal would return const char*.
  return std::visit(
      Overloaded{
          [](const NotFound& e) { return fmt::format("CLI not found at {}", e.path); },
          [](const SpawnFailed& e) { return fmt::format("CLI failed to start: {}", e.detail); },
          [](const UpdateRequired& e) {
            return fmt::format("Claude CLI update required: found {}, Veltrani pins {}", e.found, e.pinned);
          },
          [](const VersionUnchecked& e) {
            return fmt::format("Claude CLI version could not be checked \u2014 check the installation ({})", e.detail);
          },
          [](const NotSignedIn&) {
            return std::string("not signed in to Claude \u2014 connect Claude in Veltrani's settings");
          },
          [](const MalformedStream&) { return std::string("malformed stream output"); },
          [](const Exited& e) { return fmt::format("CLI exited unexpectedly (exit {})", e.status); },
          [](const Aborted&) { return std::string("request was aborted"); },
          [](const AdmissionViolation& e) { return e.violation.message(); },
          [](const Cli& e) { return fmt::format("CLI failed: {}", e.message); },
          [](const IncompleteBatch& e) {
            return fmt::format(
                "the Claude CLI did not deliver all {} tool calls of its batch ({} arrived) \u2014 retry the turn",
                e.expected, e.arrived);
          },
          [](const Setup& e) { return fmt::format("turn setup failed: {}", e.detail); },
      },
      value);
}

// Unlike in message(), the compiler does not ask for a new alternative here: it falls through to
// Other.
engine::FailureKind BridgeError::kind() const {
  if (std::holds_alternative<NotSignedIn>(value)) return engine::FailureKind::Auth;
  if (std::holds_alternative<Aborted>(value)) return engine::FailureKind::Aborted;
  return engine::FailureKind::Other;
}

}  // namespace veltrani::bridge
