#include "agents/subagents/pdfreader_tools.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "agents/tools/tools.h"
#include "core/utf8.h"
#include "tools/pdf/page_text.h"

namespace veltrani::agents::subagents::pdfreader {

namespace {

using core::Json;

const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string string_or_empty(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string_view size_class(std::uint32_t pages) {
  if (pages < kSizeShortBelow) return "short";
  if (pages < kSizeMediumBelow) return "medium";
  return "long";
}

using Pages = std::vector<std::uint32_t>;

rt::Task<CallResult> info_call(std::shared_ptr<PdfReaderState> state) {
  auto work = [pdf = state->pdf, path = state->resolved] { return pdf->info(path); };
  auto info = co_await blocking(std::move(work));
  if (!info) co_return CallResult{std::move(info.error()), true};
  std::string out = fmt::format("{} \u2014 {} pages ({}), mean text length {} chars.\n", state->path, info->page_count,
                                size_class(info->page_count), info->mean_text_len());
  const std::size_t listed = std::min(info->signals.size(), kMaxPageLines);
  for (std::size_t i = 0; i < listed; ++i) {
    const auto& s = info->signals[i];
    fmt::format_to(std::back_inserter(out), "page {}: {} chars, {} images, math {:.2f}\n", s.page, s.text_len,
                   s.image_count, s.math);
  }
  if (info->signals.size() > kMaxPageLines) {
    fmt::format_to(std::back_inserter(out), "\u2026 and {} more pages (search to locate content)\n",
                   info->signals.size() - kMaxPageLines);
  }
  co_return CallResult{std::move(out), false};
}

rt::Task<CallResult> extract_call(std::shared_ptr<PdfReaderState> state, std::string spec) {
  auto pages = tools::parse_page_spec(spec, state->page_count);
  if (!pages) co_return CallResult{std::move(pages.error()), true};
  auto work = [pdf = state->pdf, path = state->resolved, pages = std::move(*pages)] {
    return pdf->extract_pages(path, pages);
  };
  auto texts = co_await blocking(std::move(work));
  if (!texts) co_return CallResult{std::move(texts.error()), true};
  for (const auto& [page, text] : *texts) {
    state->consulted.insert(page);
    state->read.insert(page);
  }
  std::string out = tools::format_extract(*texts);
  if (auto cut = cut_scalars(out, kTextCap)) {
    out = std::move(*cut);
    out += "\n[output capped at 24,000 characters \u2014 narrow the page spec to read further]";
  }
  co_return CallResult{std::move(out), false};
}

rt::Task<CallResult> search_call(std::shared_ptr<PdfReaderState> state, std::string query, bool literal,
                                 std::uint64_t context) {
  if (!state->all_text) {
    Pages every(state->page_count);
    for (std::uint32_t i = 0; i < state->page_count; ++i) every[i] = i + 1;
    auto work = [pdf = state->pdf, path = state->resolved, every = std::move(every)] {
      return pdf->extract_pages(path, every);
    };
    auto texts = co_await blocking(std::move(work));
    if (!texts) co_return CallResult{std::move(texts.error()), true};
    state->all_text = std::make_shared<const std::vector<tools::PageText>>(std::move(*texts));
  }
  auto texts = state->all_text;
  auto search = [texts, query = std::move(query), literal, context] {
    return tools::search_hits(*texts, query, literal, context);
  };
  auto hits = co_await blocking(std::move(search));
  if (!hits) co_return CallResult{std::move(hits.error()), true};
  if (hits->empty()) co_return CallResult{std::string(tools::kNoMatchesText), false};
  const std::size_t kept = std::min(hits->size(), kMaxHits);
  std::string out;
  for (std::size_t i = 0; i < kept; ++i) {
    if (i) out += "\n\n";
    out += (*hits)[i].text;
    state->consulted.insert((*hits)[i].page);
  }
  if (hits->size() > kMaxHits) {
    fmt::format_to(std::back_inserter(out), "\n\n[{} more hits not shown \u2014 narrow the query]",
                   hits->size() - kMaxHits);
  }
  co_return CallResult{std::move(out), false};
}

rt::Task<CallResult> render_call(std::shared_ptr<PdfReaderState> state, std::shared_ptr<ToolBatch> batch,
                                 std::string spec, double dpi) {
  auto selected = tools::parse_page_spec(spec, state->page_count);
  if (!selected) co_return CallResult{std::move(selected.error()), true};
  std::string note;
  Pages pages = std::move(*selected);
  if (pages.size() > kMaxRenderPages) {
    note = fmt::format(" (only the first {} of {} requested pages were rendered \u2014 max 6 per call)",
                       kMaxRenderPages, pages.size());
    pages.resize(kMaxRenderPages);
  }
  auto work = [pdf = state->pdf, path = state->resolved, pages, dpi] { return pdf->render_pages(path, pages, dpi); };
  auto rendered = co_await blocking(std::move(work));
  if (!rendered) co_return CallResult{std::move(rendered.error()), true};
  for (std::uint32_t page : pages) {
    const bool got = std::ranges::any_of(*rendered, [&](const tools::RenderedPage& r) { return r.page == page; });
    if (!got) batch->notes.push_back(fmt::format("page {} could not be rendered and was omitted", page));
  }
  std::set<std::uint32_t> distinct;
  for (auto& r : *rendered) {
    state->consulted.insert(r.page);
    state->read.insert(r.page);
    distinct.insert(r.page);
    batch->images.emplace_back(r.page, base64(r.png));
    // The PNG is not needed once encoded.
    std::string().swap(r.png);
  }
  co_return CallResult{
      fmt::format("Rendered {} page(s){} \u2014 the images follow, labeled by page number.", distinct.size(), note),
      false};
}

}  // namespace

std::vector<engine::ToolDefinition> tool_defs() {
  const Json page_spec = Json{{"type", "string"}, {"description", "Page spec, 1-based."}};
  std::vector<engine::ToolDefinition> defs;
  defs.push_back({"pdf_info",
                  "Triage readout: page count, mean text length, and per-page text-length / image / math-density "
                  "signals. ALWAYS call this first.",
                  object_schema_lenient({})});
  defs.push_back({"pdf_extract", "Extract text for a page spec (e.g. `3`, `2-5`, `1,4,7-9`, `all`).",
                  object_schema_lenient({{"pages", page_spec, true}})});
  defs.push_back({"pdf_search",
                  "Search the document's text, per line, case-insensitive. Regex by default; set `literal: true` for "
                  "a plain-text query.",
                  object_schema_lenient({{"query", Json{{"type", "string"}}, true},
                                         {"literal", Json{{"type", "boolean"}}, false},
                                         {"context",
                                          Json{{"type", "integer"},
                                               {"description", "Context lines around each hit (default 3)."}},
                                          false}})});
  defs.push_back({"pdf_render",
                  "Rasterize pages and LOOK at them (max 6 pages per call; dpi 72\u2013300, default 150). The images "
                  "arrive in the next message, labeled by page number.",
                  object_schema_lenient({{"pages", page_spec, true}, {"dpi", Json{{"type", "number"}}, false}})});
  return defs;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> cut_scalars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < limit) {
    core::utf8::decode_next(text, pos);
    ++count;
  }
  if (pos >= text.size()) return std::nullopt;
  return std::string(text.substr(0, pos));
}

rt::Task<CallResult> run_tool_call(std::shared_ptr<JobCtx> ctx, std::shared_ptr<PdfReaderState> state,
                                   std::shared_ptr<ToolBatch> batch, std::string name, core::Json arguments) {
  std::string line = "running " + name;
  co_await ctx->activity(std::move(line));
  if (name == "pdf_info") {
    auto out = co_await info_call(std::move(state));
    co_return out;
  }
  if (name == "pdf_extract") {
    std::string spec = string_or_empty(arguments, "pages");
    auto out = co_await extract_call(std::move(state), std::move(spec));
    co_return out;
  }
  if (name == "pdf_search") {
    std::string query = string_or_empty(arguments, "query");
    const Json* literal = member(arguments, "literal");
    const bool is_literal = literal && literal->is_boolean() && literal->get<bool>();
    std::uint64_t context = kDefaultContext;
    if (const Json* c = member(arguments, "context")) {
      if (c->is_number_unsigned()) {
        context = c->get<std::uint64_t>();
      } else if (c->is_number_integer() && c->get<std::int64_t>() >= 0) {
        context = static_cast<std::uint64_t>(c->get<std::int64_t>());
      }
    }
    auto out = co_await search_call(std::move(state), std::move(query), is_literal, context);
    co_return out;
  }
  if (name == "pdf_render") {
    double dpi = kDefaultDpi;
    if (const Json* d = member(arguments, "dpi"); d && d->is_number()) dpi = d->get<double>();
    dpi = std::clamp(dpi, kMinDpi, kMaxDpi);
    std::string spec = string_or_empty(arguments, "pages");
    auto out = co_await render_call(std::move(state), std::move(batch), std::move(spec), dpi);
    co_return out;
  }
  co_return CallResult{"Unknown tool: " + name + ".", true};
}

rt::Task<std::vector<engine::Message>> run_batch(std::shared_ptr<JobCtx> ctx, std::shared_ptr<PdfReaderState> state,
                                                 std::vector<engine::ToolCall> calls) {
  auto batch = std::make_shared<ToolBatch>();
  engine::Message results;
  results.role = engine::Role::User;
  for (auto& call : calls) {
    std::string name = call.name;
    core::Json args = call.arguments;
    CallResult out = co_await run_tool_call(ctx, state, batch, std::move(name), std::move(args));
    engine::ToolResult result{call.id, call.name, {engine::TextPart{std::move(out.text)}}, out.is_error};
    results.content.emplace_back(std::move(result));
  }
  std::vector<engine::Message> messages;
  messages.push_back(std::move(results));
  if (!batch->images.empty() || !batch->notes.empty()) {
    engine::Message pictures;
    pictures.role = engine::Role::User;
    for (auto& [page, data] : batch->images) {
      pictures.content.emplace_back(engine::TextPart{fmt::format("Page {}:", page)});
      pictures.content.emplace_back(engine::ImagePart{"image/png", std::move(data)});
    }
    for (auto& note : batch->notes) pictures.content.emplace_back(engine::TextPart{std::move(note)});
    messages.push_back(std::move(pictures));
  }
  co_return messages;
}

}  // namespace veltrani::agents::subagents::pdfreader
