/*
 * Puts a VerifyError into words and supplies the runner for hosts without a browser. Both of its
 * operations ignore their input and answer Unavailable with one fixed message, so callers handle
 * it like any other failed run.
 */
#include "agents/subagents/verify.h"

namespace veltrani::agents::subagents {

std::string VerifyError::text() const {
  return (kind == Kind::Unavailable ? "the verification runner is unavailable: " : "the verification run failed: ") +
         message;
}

rt::Task<std::expected<VerifyReport, VerifyError>> UnavailableVerifyRunner::run_demo(std::string,
                                                                                     std::optional<std::string>) {
  co_return std::unexpected(VerifyError{VerifyError::Kind::Unavailable, std::string(kMessage)});
}

rt::Task<std::expected<RenderedPng, VerifyError>> UnavailableVerifyRunner::screenshot_svg(std::string) {
  co_return std::unexpected(VerifyError{VerifyError::Kind::Unavailable, std::string(kMessage)});
}

}  // namespace veltrani::agents::subagents
