#include "api/routes/latex_export.h"

#include <string>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "documents/latex_export/latex_export.h"
#include "documents/markdown/markdown.h"
#include "api/routes/chats.h"
#include "api/routes/chats_export.h"
#include "api/state.h"
#include "platform/rt/blocking.h"
#include "store/settings/settings.h"

namespace veltrani::api::routes::latex_export {
namespace {

struct Rendered {
  documents::latex_export::Export exported;
  std::string base;
  store::SessionRecord record;
};

}  // namespace

rt::Task<Reply> export_latex(Call& call) {
  auto state = call.state;
  const std::string id(call.capture("id"));
  auto render = [state, id]() -> std::expected<Rendered, ApiError> {
    auto record = api::chats::load_session(*state, id);
    if (!record) return std::unexpected(std::move(record.error()));
    const auto style = agents::citation_style(store::settings::resolve(store::settings::load(state->settings_file)));
    auto exported = documents::latex_export::render_with(*record, style);
    std::string base = documents::markdown::filename_slug(record->title);
    return Rendered{std::move(exported), std::move(base), std::move(*record)};
  };
  auto rendered = co_await rt::spawn_blocking(std::move(render));
  if (!rendered) co_return std::unexpected(std::move(rendered.error()));

  auto attached = co_await api::chats::attachment_files(state, rendered->record);
  auto& exported = rendered->exported;
  if (exported.figures.empty() && attached.empty()) {
    auto response = http::server::Response::text(200, std::move(exported.document), "application/x-tex");
    response.headers.add("content-disposition", "attachment; filename=\"" + rendered->base + ".tex\"");
    co_return response;
  }
  std::vector<documents::zip::Entry> held;
  held.reserve(1 + exported.figures.size());
  held.push_back({"session.tex", std::move(exported.document)});
  for (auto& figure : exported.figures) held.push_back({std::move(figure.path), std::move(figure.svg)});
  if (attached.empty()) co_return api::chats::zip_response(rendered->base, held);
  co_return api::chats::archive_response(state->executor, rendered->base, std::move(held), std::move(attached));
}

}  // namespace veltrani::api::routes::latex_export
