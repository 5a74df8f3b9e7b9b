/*
 * Pins the kind and the exact wording of the failure messages in one table, with a row for each
 * code that the two mapping functions handle. The rows call the functions while the table is
 * built, and a single loop then compares the results. A change of wording therefore has to be made
 * twice, once in the mapping and once here.
 */
#include "providers/chatgpt/public_errors.h"

#include <gtest/gtest.h>

namespace veltrani::providers::chatgpt {
namespace {

using K = ::veltrani::engine::FailureKind;

// The texts as the learner reads them, byte for byte: a typo here is a
// wrong message on the screen, which no behaviour test would notice.
TEST(ChatGptTexts, EveryRefusalAndFailureReadsAsWritten) {
  // The result is stored beside its expected kind and text, so the loop needs no knowledge of
  // which of the two functions, or which enum, a row came from.
  struct Case {
    ProviderError got;
    K kind;
    std::string text;
  };
  // The rows are written by hand and the loop sees nothing else, so a new enumerator in either
  // enum needs its own row to be covered. The usage-limit row takes its link from
  // kUsageSettingsUrl, the constant that the mapping uses too, so moving the link needs no edit
  // here, while the words around it are still compared.
  const Case cases[] = {
      {engine::public_provider_error(PublicErrorCode::Cancelled), K::Aborted, "Sign-in was cancelled."},
      {engine::public_provider_error(PublicErrorCode::Timeout), K::Other, "Sign-in timed out. Try again."},
      {engine::public_provider_error(PublicErrorCode::Storage), K::Other, "Credential storage failed. Sign in again to restore the ChatGPT connection."},
      {engine::public_provider_error(PublicErrorCode::Identity), K::Auth, "The ChatGPT sign-in could not be verified. Reconnect your account."},
      {engine::public_provider_error(PublicErrorCode::Scope), K::Auth, "Plan permission missing \u2014 reconnect and authorize plan use."},
      {engine::public_provider_error(PublicErrorCode::Disconnected), K::Auth, "No connected ChatGPT account."},
      {engine::public_provider_error(PublicErrorCode::Background), K::Auth, "Background use of the ChatGPT plan is turned off."},
      {engine::public_provider_error(PublicErrorCode::Catalog), K::Rejected, "The ChatGPT model list is unavailable. Retry the connection and choose an available model explicitly. No API key was used as a fallback."},
      {engine::public_provider_error(PublicErrorCode::Expired), K::Auth, "ChatGPT session expired \u2014 reconnect your account."},
      {engine::public_provider_error(PublicErrorCode::SignInRejected), K::Auth, "ChatGPT didn't allow this account to sign in to Veltrani, so nothing was saved. Free ChatGPT accounts can't be used by apps like Veltrani \u2014 sign in with a paid plan (such as Plus, Pro, Team or Edu), or connect Claude or another provider instead."},
      {engine::public_provider_error(PublicErrorCode::Network), K::Other, "Could not reach ChatGPT. Check your connection and try again."},
      {engine::public_provider_error(PublicErrorCode::Pending), K::Other, "A ChatGPT sign-in is already in progress."},
      {engine::public_provider_error(PublicErrorCode::Unavailable), K::Other, "The ChatGPT connection is unavailable right now."},
      {provider_error(StreamErrorKind::UsageLimit), K::RateLimited, std::string("The ChatGPT plan's usage limit was reached \u2014 see ") + std::string(kUsageSettingsUrl) + ". No API key was used as a fallback."},
      {provider_error(StreamErrorKind::PlanPermission), K::Auth, "Plan permission missing \u2014 reconnect the ChatGPT account and authorize plan use. No API key was used as a fallback."},
      {provider_error(StreamErrorKind::SessionExpired), K::Auth, "ChatGPT session expired \u2014 reconnect your account. No API key was used as a fallback."},
      {provider_error(StreamErrorKind::BackgroundOff), K::Auth, "Background use of the ChatGPT plan is off. Turn it on in settings, or pick an API-key model explicitly."},
      {provider_error(StreamErrorKind::NotEligible), K::Auth, "This ChatGPT account or workspace is not eligible for plan use here; reconnecting may not help. No API key was used as a fallback."},
      {provider_error(StreamErrorKind::Cancelled), K::Aborted, "The request was cancelled or the connection closed."},
      {provider_error(StreamErrorKind::ModelUnavailable), K::Rejected, "The selected model is unavailable for this ChatGPT account. Refresh the model list and choose a model explicitly. No API key was used as a fallback."},
      {provider_error(StreamErrorKind::Incomplete), K::Other, "The response ended before completing \u2014 retry when ready."},
      {provider_error(StreamErrorKind::RequestFailed), K::Other, "The ChatGPT request failed. Check your connection and plan usage, then retry. No API key was used as a fallback."},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run shows every row that differs.
    EXPECT_EQ(c.got.message(), c.text);
    // The rows share this source line and a kind alone would not tell them apart, so the text is
    // printed to identify the row.
    EXPECT_EQ(c.got.kind(), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
