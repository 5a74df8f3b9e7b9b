/*
 * Maps each failure code to the failure kind that code acts on and the sentence a person reads.
 * There are two separate tables, one for failures of a running turn and one for sign-in and
 * account refusals, and both are plain switches without state. Similar codes have their own
 * wording in each table, so a change in one does not carry over to the other. Kind is spelled from
 * the global scope because the nested engine namespace here would otherwise be found first.
 */
#include "providers/chatgpt/public_errors.h"

#include <string>

namespace veltrani::providers::chatgpt {

namespace {
using Kind = ::veltrani::engine::FailureKind;
}  // namespace

ProviderError provider_error(StreamErrorKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new one. The return after the switch answers values outside the enumeration.
  switch (kind) {
    // The one case in either table with the RateLimited kind. The address is a string_view, so it
    // is made a std::string before it is joined to the literals.
    case StreamErrorKind::UsageLimit:
      return {Kind::RateLimited, "The ChatGPT plan's usage limit was reached \u2014 see " +
                                     std::string(kUsageSettingsUrl) + ". No API key was used as a fallback."};
    case StreamErrorKind::PlanPermission:
      return {Kind::Auth,
              "Plan permission missing \u2014 reconnect the ChatGPT account and authorize plan use. No API key was "
              "used as a fallback."};
    case StreamErrorKind::SessionExpired:
      return {Kind::Auth, "ChatGPT session expired \u2014 reconnect your account. No API key was used as a fallback."};
    case StreamErrorKind::BackgroundOff:
      return {Kind::Auth,
              "Background use of the ChatGPT plan is off. Turn it on in settings, or pick an API-key model "
              "explicitly."};
    // Shares the Auth kind with the cases that reconnecting can cure, so the text itself has to
    // say that it may not help here.
    case StreamErrorKind::NotEligible:
      return {Kind::Auth,
              "This ChatGPT account or workspace is not eligible for plan use here; reconnecting may not help. No "
              "API key was used as a fallback."};
    // One code stands for both a cancelled request and a closed connection, which is why the text
    // names both.
    case StreamErrorKind::Cancelled: return {Kind::Aborted, "The request was cancelled or the connection closed."};
    case StreamErrorKind::ModelUnavailable:
      return {Kind::Rejected,
              "The selected model is unavailable for this ChatGPT account. Refresh the model list and choose a "
              "model explicitly. No API key was used as a fallback."};
    case StreamErrorKind::Incomplete:
      return {Kind::Other, "The response ended before completing \u2014 retry when ready."};
    case StreamErrorKind::RequestFailed:
      return {Kind::Other,
              "The ChatGPT request failed. Check your connection and plan usage, then retry. No API key was used "
              "as a fallback."};
  }
  // Same kind and text as RequestFailed, so an unknown value reads as an ordinary failed request.
  return {Kind::Other, "The ChatGPT request failed. Check your connection and plan usage, then retry. No API key was "
                       "used as a fallback."};
}

namespace engine {

ProviderError public_provider_error(PublicErrorCode code) {
  // Handles its codes like the switch above; a value outside them gets the answer of Unavailable.
  switch (code) {
    case PublicErrorCode::Cancelled: return {Kind::Aborted, "Sign-in was cancelled."};
    case PublicErrorCode::Timeout: return {Kind::Other, "Sign-in timed out. Try again."};
    case PublicErrorCode::Storage:
      return {Kind::Other, "Credential storage failed. Sign in again to restore the ChatGPT connection."};
    case PublicErrorCode::Identity:
      return {Kind::Auth, "The ChatGPT sign-in could not be verified. Reconnect your account."};
    case PublicErrorCode::Scope:
      return {Kind::Auth, "Plan permission missing \u2014 reconnect and authorize plan use."};
    case PublicErrorCode::Disconnected: return {Kind::Auth, "No connected ChatGPT account."};
    case PublicErrorCode::Background: return {Kind::Auth, "Background use of the ChatGPT plan is turned off."};
    // Rejected, not Auth: the sign-in is not in question, and the remedy is another try and an
    // explicit choice of model.
    case PublicErrorCode::Catalog:
      return {Kind::Rejected,
              "The ChatGPT model list is unavailable. Retry the connection and choose an available model "
              "explicitly. No API key was used as a fallback."};
    case PublicErrorCode::Expired: return {Kind::Auth, "ChatGPT session expired \u2014 reconnect your account."};
    case PublicErrorCode::SignInRejected:
      return {Kind::Auth,
              "ChatGPT didn't allow this account to sign in to Veltrani, so nothing was saved. Free ChatGPT "
              "accounts can't be used by apps like Veltrani \u2014 sign in with a paid plan (such as Plus, Pro, "
              "Team or Edu), or connect Claude or another provider instead."};
    case PublicErrorCode::Network:
      return {Kind::Other, "Could not reach ChatGPT. Check your connection and try again."};
    case PublicErrorCode::Pending: return {Kind::Other, "A ChatGPT sign-in is already in progress."};
    case PublicErrorCode::Unavailable: return {Kind::Other, "The ChatGPT connection is unavailable right now."};
  }
  return {Kind::Other, "The ChatGPT connection is unavailable right now."};
}

}  // namespace engine
}  // namespace veltrani::providers::chatgpt
