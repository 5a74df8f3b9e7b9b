/*
 * Turns a multipart upload of notes into import runs and answers with result rows. The form is
 * read whole first, each file being judged by its contents; PDF text is then extracted on the
 * blocking pool, and the resulting notes go to run_notes_imports. A file that can't be used
 * becomes a failed row and doesn't stop the others, while a broken form fails the whole request
 * before any run. Refused files leave gaps among the notes, so each note's place in the request is
 * carried along and put back into its row before the rows are sorted.
 */
#include "api/routes/graph_import.h"

#include <sys/mman.h>

#include <cstdint>

#include <map>
#include <utility>
#include <vector>

#include "notes/attach_import/attach_import.h"
#include "api/routes/notes_import.h"
#include "api/state.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/http_server/multipart.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::routes::graph {
namespace {

namespace ai = notes::attach_import;

constexpr std::string_view kLogTarget = "notes_import";
constexpr std::string_view kDefaultName = "notes.txt";
constexpr std::string_view kNoText = "no extractable text (a scanned or image-only PDF?)";

// One file of the form with its verdict. Refused files are held here too, since they still need a
// row in the answer.
struct Accepted {
  std::string name;
  Upload upload;
};

// notes and indexes run in parallel: notes[k] came from file indexes[k]. With a text, an empty
// file and a readable PDF, indexes is {0, 2} and rows holds the entry for file 1. truncations is
// keyed by the request index, not by the place in notes.
struct Read {
  std::vector<Note> notes;
  std::vector<std::size_t> indexes;  // request index of each note
  std::vector<core::Json> rows;      // refused files
  std::map<std::size_t, ai::Truncation> truncations;
};

bool pdf_named(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  // Setting bit 0x20 folds ASCII capitals to lower case, so "a.PDF" matches. Only what follows the
  // last dot counts, so "a.pdf.txt" does not.
  return ext.size() == 3 && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' && (ext[2] | 0x20) == 'f';
}

// The uploads, in request order, to notes and refused rows; PDFs one after
// the other, each staged only while it is read.
Read read_uploads(std::vector<Accepted> uploads, const tools::PdfEngine& engine, const std::filesystem::path& staging) {
  Read out;
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    Accepted& up = uploads[i];
    if (auto* text = std::get_if<Upload::Text>(&up.upload.value)) {
      out.notes.emplace_back(std::move(up.name), std::move(text->text));
      out.indexes.push_back(i);
    } else if (auto* pdf = std::get_if<Upload::Pdf>(&up.upload.value)) {
      auto read = ai::pdf_bytes_text(engine, pdf->bytes, staging);
      // Swapping with an empty string gives the buffer back at once, where clear() would normally
      // keep it. One PDF's bytes are thus gone before the next is read.
      std::string().swap(pdf->bytes);
      if (!read) {
        // A PDF that fails to read costs just its own row; the loop goes on with the next file.
        out.rows.push_back(unreadable_row(i, up.name, "pdf_unreadable",
                                          tools::pdf::user_facing_error(engine, up.name, read.error())));
      } else if (ai::blank(*read)) {
        out.rows.push_back(unreadable_row(i, up.name, "pdf_no_text", kNoText));
      } else {
        auto capped = ai::cap_pdf_text(std::move(*read));
        // Recorded under the request index, so that import can add the kept and total counts to
        // this file's row after the runs.
        if (capped.truncation) out.truncations.emplace(i, *capped.truncation);
        out.notes.emplace_back(std::move(up.name), std::move(capped.text));
        out.indexes.push_back(i);
      }
    } else {
      const auto& refused = std::get<Upload::Refused>(up.upload.value);
      logging::info(kLogTarget, "notes import: file refused before any run",
                    {{"file", up.name}, {"code", refused.code}});
      out.rows.push_back(unreadable_row(i, up.name, refused.code, refused.message));
    }
  }
  return out;
}

std::string join(std::vector<std::string> pieces, std::size_t size) {
  // A file that came in one piece is handed on without copying.
  if (pieces.size() == 1) return std::move(pieces.front());
  std::string out;
  out.reserve(size);
  // A large file's fresh pages are faulted in by one call rather than one
  // fault per page as the copy reaches them, which costs several times
  // more on a virtual machine (the kernel may decline: the copy then
  // faults them as usual).
  constexpr std::uintptr_t kPage = 4096;
  // The start is rounded up and the end down, so that the call covers just whole pages inside the
  // buffer, as madvise needs an aligned start. Data at 0x1010 with size 0x12000 gives 0x2000 to
  // 0x13000. Buffers under 16 pages (65,536 bytes) skip the call.
  const auto first = (reinterpret_cast<std::uintptr_t>(out.data()) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(out.data()) + size) & ~(kPage - 1);
  if (size >= 16 * kPage && last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
  for (std::string& piece : pieces) {
    out += piece;
    // Each piece is released as soon as it is copied, so the pieces don't all stay in memory until
    // the end.
    std::string().swap(piece);
  }
  return out;
}

struct Form {
  std::vector<Accepted> uploads;
};

// The "files" parts, each read whole and judged; other parts skipped unread.
rt::Task<std::expected<Form, ApiError>> read_form(std::shared_ptr<http::server::BodyReader> body,
                                                  std::string boundary) {
  http::server::MultipartReader reader(std::move(body), std::move(boundary));
  Form form;
  for (;;) {
    // There are two levels here: the outer result tells a failed read from a good one, the inner
    // one tells a part from the end of the form. The piece loop below works the same way.
    auto head = co_await reader.next_part();
    if (!head) co_return std::unexpected(ApiError::message(400, "bad multipart body: " + head.error().message()));
    if (!*head) break;
    const http::server::PartHead& part = **head;
    if (part.name != "files") continue;
    // The name is only a title and a source's label, never a path: it is
    // made valid UTF-8 so that it can stand in JSON.
    std::string name = part.filename && !part.filename->empty() ? core::utf8::lossy(*part.filename)
                                                                 : std::string(kDefaultName);
    // The pieces are kept as they come and joined once at the field's end,
    // into a buffer of the file's exact size: appending them one by one
    // would copy the file again at every doubling of its buffer and leave
    // it holding up to twice its size.
    std::vector<std::string> pieces;
    std::size_t size = 0;
    for (;;) {
      auto piece = co_await reader.read();
      if (!piece) co_return std::unexpected(ApiError::message(400, "unreadable file field: " + piece.error().message()));
      if (!*piece) break;
      // join reserves exactly this many bytes, so the sum has to cover every piece kept.
      size += (*piece)->size();
      pieces.push_back(std::move(**piece));
    }
    // The name is still needed here for the verdict and is moved into the form just afterwards.
    Upload verdict = classify(name, join(std::move(pieces), size));
    form.uploads.push_back(Accepted{std::move(name), std::move(verdict)});
  }
  co_return form;
}

}  // namespace

// The contents decide and the name merely refines a refusal. A file starting with "%PDF-" is a PDF
// even if it is called notes.txt, whereas plain text called a.pdf is refused. The order matters:
// the head is tested before the bytes are moved into the sniffer, and emptiness before the name,
// so an empty a.pdf is reported as empty_file.
Upload classify(std::string_view name, std::string bytes) {
  const bool named_pdf = pdf_named(name);
  const bool pdf_head = bytes.starts_with("%PDF-");
  if (pdf_head) return Upload{Upload::Pdf{std::move(bytes)}};
  ai::Sniffed sniffed = ai::sniff_owned(std::move(bytes));
  if (std::holds_alternative<ai::Sniffed::Empty>(sniffed.value)) {
    return Upload{Upload::Refused{"empty_file", "This file is empty, so there's nothing to import."}};
  }
  if (named_pdf) {
    return Upload{Upload::Refused{"pdf_unreadable", "This file is not a PDF (its contents don't look like one)."}};
  }
  if (auto* text = std::get_if<ai::Sniffed::Text>(&sniffed.value)) return Upload{Upload::Text{std::move(text->text)}};
  return Upload{Upload::Refused{"unsupported_type",
                                "This isn't a text file, so Veltrani can't import it. Import notes as .md, .markdown, "
                                ".txt, .tex or .pdf files."}};
}

// Builds the failed row for a file that gets no run. Its requestIndex is already the file's place
// in the request, so import leaves it as it is.
core::Json unreadable_row(std::size_t request_index, std::string_view file, std::string_view code,
                          std::string_view error) {
  core::Json row = core::Json::object();
  row["requestIndex"] = request_index;
  row["filePath"] = file;
  row["ok"] = false;
  row["outcome"] = "failed";
  row["error"] = error;
  row["code"] = code;
  return row;
}

rt::Task<Reply> import(Call& call) {
  auto state = call.state;
  auto content_type = call.request.headers.get("content-type");
  auto boundary = content_type ? http::server::multipart_boundary(*content_type) : std::nullopt;
  // A missing content type, a missing boundary and a missing body reader all end here, with plain
  // text instead of the JSON error used below.
  if (!boundary || !call.request.reader) {
    co_return http::server::Response::text(400, "the request body must be multipart/form-data with a boundary");
  }
  auto form = co_await read_form(call.request.reader, std::move(*boundary));
  if (!form) co_return std::unexpected(std::move(form.error()));
  if (form->uploads.empty()) co_return std::unexpected(ApiError::message(400, "no files provided"));

  std::shared_ptr<tools::PdfEngine> engine = state->pdf;
  std::filesystem::path staging = state->data.root() / ".import-staging";
  // The job owns the uploads and shares the engine, which keeps both alive on the other thread. It
  // is mutable because it moves the uploads out of its own capture.
  auto reading = [uploads = std::move(form->uploads), engine, staging]() mutable {
    return read_uploads(std::move(uploads), *engine, staging);
  };
  std::optional<Read> read;
  try {
    // An exception thrown while reading fails the whole request with 500, unlike an error the
    // engine returns, which becomes a row.
    read = co_await rt::spawn_blocking(std::move(reading));
  } catch (const std::exception& e) {
    co_return std::unexpected(ApiError::message(500, std::string("PDF reading failed: ") + e.what()));
  }

  std::vector<core::Json> rows = std::move(read->rows);
  // When every file was refused no run is started, and the refused rows alone are answered with
  // 200.
  if (!read->notes.empty()) {
    const std::vector<std::size_t> indexes = std::move(read->indexes);
    const auto truncations = std::move(read->truncations);
    auto imported = co_await run_notes_imports(state, std::move(read->notes));
    for (auto& row : imported) {
      // The runs number their rows by place in notes. With indexes {0, 2}, position 1 becomes
      // request index 2, and the truncation is looked up under that new number. A row whose
      // position is out of range is passed on unchanged.
      const std::size_t position = request_index(row);
      if (row.is_object() && position < indexes.size()) {
        const std::size_t index = indexes[position];
        row["requestIndex"] = index;
        if (auto t = truncations.find(index); t != truncations.end()) {
          row["truncated"] = core::Json{{"keptChars", t->second.kept}, {"totalChars", t->second.total}};
        }
      }
      rows.push_back(std::move(row));
    }
  }
  // The refused rows were put in first and the imported ones after them, so the list needs sorting
  // before it is answered.
  sort_rows(rows);
  core::Json results = core::Json::array();
  for (auto& row : rows) results.push_back(std::move(row));
  core::Json answer = core::Json::object();
  answer["results"] = std::move(results);
  co_return json_response(200, answer);
}

}  // namespace veltrani::api::routes::graph
