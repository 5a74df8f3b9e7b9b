// A provider failure: a message already worded for the learner and the kind
// that tells the caller whether the learner cancelled or something broke.
// The text form is the message alone.
#pragma once

#include <string>

#include "engine/message.h"

namespace veltrani::providers {

class ProviderError {
 public:
  ProviderError(engine::FailureKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static ProviderError other(std::string message) { return {engine::FailureKind::Other, std::move(message)}; }
  // The turn's token fired or the event receiver went away.
  static ProviderError aborted() { return {engine::FailureKind::Aborted, "request was aborted"}; }

  engine::FailureKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const ProviderError&) const = default;

 private:
  engine::FailureKind kind_;
  std::string message_;
};

}  // namespace veltrani::providers
