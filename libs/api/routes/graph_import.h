// POST /api/graph/import: a form of notes files becomes one extraction run
// per file, with one answer row per uploaded file.
//
// Only parts named "files" are files (no filename: "notes.txt"); each is
// judged once from its bytes, PDFs are read on the blocking pool in the
// data folder's ".import-staging", and the texts go to run_notes_imports.
// The body is streamed; the route's row raises its limit to 64 MiB.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "api/routes/routes.h"
#include "core/json.h"

namespace veltrani::api::routes::graph {

struct Upload {
  struct Text {
    std::string text;
  };
  struct Pdf {
    std::string bytes;
  };
  struct Refused {
    std::string_view code;
    std::string_view message;
  };
  std::variant<Text, Pdf, Refused> value;
};

// The verdict on one file, from its bytes first: a PDF whatever its name,
// a ".pdf" name holding anything else refused, binary refused, text
// accepted whatever its extension.
Upload classify(std::string_view name, std::string bytes);

core::Json unreadable_row(std::size_t request_index, std::string_view file, std::string_view code,
                          std::string_view error);

rt::Task<Reply> import(Call& call);

}  // namespace veltrani::api::routes::graph
