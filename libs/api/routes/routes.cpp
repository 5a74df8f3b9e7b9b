/*
 * Turns a static list of route descriptions into a ready router and makes the request checks that
 * each description asks for. Building starts in router, which passes each row to add; add copies
 * the row and binds it to a closure that calls run. At request time run decodes the body and the
 * query as declared, fills a Call in its own coroutine frame, awaits the handler and turns an
 * error reply into a response. The closures share one AppState and keep it alive. The two
 * decoders, json_body and decode_query, keep no state between calls and can be used outside that
 * path.
 */
#include "api/routes/routes.h"

#include <cstdio>
#include <cstdlib>

#include "api/remote/cors.h"
#include "api/routes/remote.h"
#include "api/routes/activity.h"
#include "api/routes/annotations.h"
#include "api/routes/attachments.h"
#include "api/routes/chat.h"
#include "api/routes/chats.h"
#include "api/routes/chats_export.h"
#include "api/routes/custom_provider.h"
#include "api/routes/graph.h"
#include "api/routes/graph_import.h"
#include "api/routes/integrations.h"
#include "api/routes/jobs.h"
#include "api/routes/keys.h"
#include "api/routes/latex_export.h"
#include "api/routes/models.h"
#include "api/routes/search.h"
#include "api/routes/security.h"
#include "api/routes/settings.h"
#include "api/routes/notebook.h"
#include "api/routes/cram.h"
#include "api/routes/review.h"
#include "api/routes/stream.h"
#include "api/routes/subjects.h"
#include "api/routes/subscriptions.h"
#include "api/routes/updates.h"
#include "api/state.h"
#include "api/staticfiles.h"

namespace veltrani::api::routes {

namespace {

// Compares only the media type, without regard to case or parameters: "Application/JSON ;
// charset=utf-8" is cut at the semicolon, loses its trailing blank and splits at the slash into
// "Application" and "JSON", which passes. A missing header or a value without a slash counts as
// not JSON.
bool declared_json(const http::server::Request& request) {
  auto type = request.headers.get("content-type");
  if (!type) return false;
  std::string_view essence = type->substr(0, type->find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view top = essence.substr(0, slash), sub = essence.substr(slash + 1);
  if (!http::iequals(top, "application")) return false;
  // The suffix needs something before it: "problem+json" has 12 characters and passes, while a
  // bare "+json" has exactly 5 and does not. The size test also keeps the subtraction from
  // wrapping on a shorter subtype.
  return http::iequals(sub, "json") || (sub.size() > 5 && http::iequals(sub.substr(sub.size() - 5), "+json"));
}

rt::Task<http::server::Response> run(std::shared_ptr<AppState> state, const RouteSpec* spec,
                                     http::server::Request& request) {
  // Call refers to the request rather than copying it, and stays in this frame until the handler
  // has finished, so a handler may use it across its own suspensions. Its json stays null and its
  // query empty unless the row asks for them.
  Call call{std::move(state), request, nullptr, {}};
  // The body is checked before the query, so a request with both at fault gets the answer about
  // the body. The handler runs only once the declared checks have passed.
  if (spec->body == Body::Json) {
    auto json = json_body(request);
    if (!json) co_return std::move(json.error());
    call.json = std::move(*json);
  }
  if (spec->query) {
    auto pairs = decode_query(request.query);
    if (!pairs) co_return http::server::Response::text(400, "the query string is malformed");
    call.query = std::move(*pairs);
  }
  auto reply = co_await spec->handler(call);
  // A handler reports failure as an ApiError, and it becomes an HTTP response here, so handlers
  // need not build error responses themselves.
  if (!reply) co_return reply.error().to_response();
  co_return std::move(*reply);
}

}  // namespace

std::span<const RouteSpec> table() {
  // The fields are positional: method, path, handler, body kind, query flag, size limit, peer
  // watch. A row that needs a late field must spell out those before it, as the cram creation row
  // does by repeating the default limit to reach its final true. The list is built on the first
  // call and lives until the program ends, so the returned span stays valid.
  static const std::vector<RouteSpec> rows = {
      {"GET", "/api/chats", chats::list},
      {"POST", "/api/chats", chats::create, Body::Json},
      {"GET", "/api/chats/{id}", chats::read},
      {"PUT", "/api/chats/{id}", chats::rename, Body::Json},
      {"DELETE", "/api/chats/{id}", chats::delete_, Body::None, true},
      {"PUT", "/api/chats/{id}/settings", chats::put_settings, Body::Json},
      {"POST", "/api/chats/{id}/attachments", attachments::upload, Body::Multipart, false, kUploadBodyLimit},
      {"POST", "/api/chats/{id}/attachments/from-paths", attachments::from_paths, Body::Json},
      {"GET", "/api/chats/{id}/attachments/{aid}", attachments::get, Body::None, true},
      {"DELETE", "/api/chats/{id}/attachments/{aid}", attachments::remove},
      {"PUT", "/api/chats/{id}/subject", subjects::put_subject, Body::Json},
      {"POST", "/api/chats/{id}/annotations", annotations::create, Body::Json},
      {"PATCH", "/api/chats/{id}/annotations/{aid}", annotations::update, Body::Json},
      {"DELETE", "/api/chats/{id}/annotations/{aid}", annotations::remove},
      {"GET", "/api/chats/{id}/markdown", chats::export_markdown},
      {"GET", "/api/chats/{id}/latex", latex_export::export_latex},
      {"GET", "/api/bookmarks", annotations::bookmarks},
      {"GET", "/api/subjects", subjects::list},
      {"POST", "/api/chat", chat::submit, Body::Json},
      {"POST", "/api/chats/{id}/steer", chat::steer, Body::Json},
      {"POST", "/api/chats/{id}/dismiss", chat::dismiss, Body::Json},
      {"POST", "/api/chats/{id}/artifact-ui", chat::artifact_ui, Body::Json},
      {"GET", "/api/chats/{id}/stream", stream::turn_stream},
      {"GET", "/api/events", stream::app_events},
      {"GET", "/api/remote/hello", remote::hello},
      {"GET", "/api/remote/devices", remote::list_devices},
      {"POST", "/api/remote/devices", remote::add_device, Body::Json},
      {"DELETE", "/api/remote/devices/{name}", remote::revoke_device},
      {"GET", "/api/remote/server", remote::get_server},
      {"PUT", "/api/remote/server", remote::put_server, Body::Json},
      {"GET", "/api/integrations/kb", integrations::status},
      {"PUT", "/api/integrations/kb", integrations::put, Body::Json},
      {"POST", "/api/integrations/kb/token", integrations::rotate_token},
      {"GET", "/api/settings", settings::read},
      {"PUT", "/api/settings/{section}", settings::put_section, Body::Json},
      {"GET", "/api/keys", keys::list},
      {"PUT", "/api/keys/{id}", keys::put, Body::Json},
      {"DELETE", "/api/keys/{id}", keys::delete_},
      {"GET", "/api/security", security::read},
      {"GET", "/api/models", models::catalog},
      {"GET", "/api/jobs", jobs::list, Body::None, true},
      {"GET", "/api/activity", activity::feed},
      {"POST", "/api/activity/abort", activity::abort, Body::Json},
      {"GET", "/api/search", search::status},
      {"GET", "/api/custom-provider", custom_provider::get},
      {"POST", "/api/custom-provider", custom_provider::connect, Body::Json},
      {"PATCH", "/api/custom-provider", custom_provider::patch, Body::Json},
      {"DELETE", "/api/custom-provider", custom_provider::disconnect},
      {"GET", "/api/graph", graph::snapshot},
      {"DELETE", "/api/graph/nodes/{id}", graph::delete_node},
      {"PUT", "/api/graph/positions", graph::put_positions, Body::Json},
      {"GET", "/api/graph/render-settings", graph::get_render_settings},
      {"PUT", "/api/graph/render-settings", graph::put_render_settings, Body::Json},
      {"POST", "/api/graph/coverage/extract", graph::extract, Body::Json},
      {"GET", "/api/graph/status", graph::status},
      {"GET", "/api/graph/costs", graph::costs},
      {"POST", "/api/graph/import", graph::import, Body::Multipart, false, kImportBodyLimit},
      {"GET", "/api/updates/check", updates::check},
      {"GET", "/api/notebook/markdown", graph::export_notebook},
      {"GET", "/api/notebook/document", notebook::document::route},
      {"GET", "/api/review", review::summary},
      {"POST", "/api/review/exams", review::create_exam, Body::Json},
      {"DELETE", "/api/review/exams/{id}", review::delete_exam},
      {"POST", "/api/review/session", review::start_session, Body::Raw},
      {"POST", "/api/review/cram", cram::create, Body::Raw, false, http::server::kDefaultBodyLimit, true},
      {"GET", "/api/review/cram", cram::list},
      {"GET", "/api/review/cram/{id}", cram::get},
      {"DELETE", "/api/review/cram/{id}", cram::remove},
      {"POST", "/api/review/cram/{id}/drill", cram::drill, Body::Json},
      {"GET", "/api/subscriptions", subscriptions::status},
      {"POST", "/api/subscriptions", subscriptions::op, Body::Json},
      {"GET", "/api/subscriptions/browser", subscriptions::browser, Body::None, true},
      {"GET", "/api/claude-code", claude_code::status},
  };
  return rows;
}

std::expected<core::Json, http::server::Response> json_body(const http::server::Request& request) {
  // The declared type is tested before the text, so even valid JSON sent without a content type
  // gets 415 and is not parsed.
  if (!declared_json(request)) {
    return std::unexpected(http::server::Response::text(415, "the request body must be sent as application/json"));
  }
  auto parsed = core::parse_json(request.body);
  if (!parsed) {
    return std::unexpected(
        http::server::Response::text(400, "the request body is not valid JSON: " + parsed.error().message()));
  }
  return std::move(*parsed);
}

// Splits at each "&", then at the first "=" of a part: "a=1&&b&a=x=y" gives (a, 1), (b, empty),
// (a, x=y). Empty parts are skipped and repeated keys are kept in order. An empty query gives an
// empty list, not none; one bad escape drops the whole result.
std::optional<std::vector<std::pair<std::string, std::string>>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The last part has no "&" after it. Without the test for npos, amp + 1 would wrap to 0,
    // nothing would be removed and the loop would not end.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = http::server::percent_decode(part.substr(0, eq), true);
    // A part without "=" needs its own branch: eq + 1 would wrap to 0, and "flag" would come out
    // with the value "flag".
    auto value = http::server::percent_decode(eq == std::string_view::npos ? "" : part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::expected<void, std::string> add(http::server::Router& router, const std::shared_ptr<AppState>& state,
                                     const RouteSpec& spec) {
  http::server::RouteOptions options;
  options.body_limit = spec.body_limit;
  // Only multipart rows are streamed; a Raw handler reads its body from the request through
  // raw_body.
  options.stream_body = spec.body == Body::Multipart;
  options.watch_peer = spec.watch_peer;
  // The copy lets the caller's spec go away after this call, but method and path are views, so the
  // text they point to is not copied with it. The closure owns held while run gets a bare pointer,
  // so the closure must outlive the requests it has started.
  auto held = std::make_shared<const RouteSpec>(spec);
  return router.route(
      spec.method, spec.path,
      [state, held](http::server::Request& request) { return run(state, held.get(), request); }, options);
}

http::server::Router router(std::shared_ptr<AppState> state) {
  http::server::Router r;
  for (const auto& spec : table()) {
    // A malformed or doubled row is a fault of the table itself, which the
    // tests catch; it must never reach a user.
    if (auto added = add(r, state, spec); !added) {
      std::fprintf(stderr, "veltrani: broken route table: %s\n", added.error().c_str());
      std::abort();
    }
  }
  r.fallback([state](http::server::Request& request) { return staticfiles::serve(state, request); });
  // The layer added last is the outermost: cors sees a request first and the bearer check second.
  // Swapping these two lines would let authentication refuse a request before the cross-origin
  // layer had seen it.
  r.layer(auth::require_bearer(state));
  r.layer(cors::layer);
  return r;
}

}  // namespace veltrani::api::routes
