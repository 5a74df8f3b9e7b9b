// Every failure of a bridge turn as one value, with the text the learner
// sees and the engine-failure kind it is reported under (a sign-in problem,
// a cancelled request, or anything else). No bridge failure is retried.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "bridge/violation.h"
#include "engine/message.h"

namespace veltrani::bridge {

struct BridgeError {
  struct NotFound {
    std::string path;
    bool operator==(const NotFound&) const = default;
  };
  struct SpawnFailed {
    std::string detail;
    bool operator==(const SpawnFailed&) const = default;
  };
  struct UpdateRequired {
    std::string found;
    std::string pinned;
    bool operator==(const UpdateRequired&) const = default;
  };
  struct VersionUnchecked {
    std::string detail;
    bool operator==(const VersionUnchecked&) const = default;
  };
  struct NotSignedIn {
    bool operator==(const NotSignedIn&) const = default;
  };
  struct MalformedStream {
    bool operator==(const MalformedStream&) const = default;
  };
  struct Exited {
    std::string status;
    bool operator==(const Exited&) const = default;
  };
  struct Aborted {
    bool operator==(const Aborted&) const = default;
  };
  struct AdmissionViolation {
    Violation violation;
    bool operator==(const AdmissionViolation&) const = default;
  };
  struct Cli {
    std::string message;
    bool operator==(const Cli&) const = default;
  };
  struct IncompleteBatch {
    std::uint64_t expected = 0;
    std::uint64_t arrived = 0;
    bool operator==(const IncompleteBatch&) const = default;
  };
  struct Setup {
    std::string detail;
    bool operator==(const Setup&) const = default;
  };

  using Value = std::variant<NotFound, SpawnFailed, UpdateRequired, VersionUnchecked, NotSignedIn, MalformedStream,
                             Exited, Aborted, AdmissionViolation, Cli, IncompleteBatch, Setup>;
  Value value;

  // Constrained: unconstrained, it claims to take any type, and clang then
  // finds std::expected<T, BridgeError>'s constructors depending on themselves.
  template <class V>
    requires std::is_constructible_v<Value, V>
  BridgeError(V v) : value(std::move(v)) {}  // NOLINT: each variant converts

  std::string message() const;
  // Auth for NotSignedIn, Aborted for Aborted, Other for the rest.
  engine::FailureKind kind() const;
  template <class V>
  const V* as() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const BridgeError&) const = default;
};

}  // namespace veltrani::bridge
