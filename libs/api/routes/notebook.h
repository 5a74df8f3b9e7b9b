// The notebook downloads of the knowledge map.
//
//   GET /api/notebook/markdown   "notebook.md" (text/markdown), as an attachment
//   GET /api/notebook/document   the JSON notebook for the interface to lay out
//
// Both are built afresh from the stores on the blocking pool for every
// request; a map file that cannot be read answers 500 with the store's
// error, and nothing is kept.
#pragma once

#include "api/routes/routes.h"

namespace veltrani::api {

namespace routes::graph {

rt::Task<Reply> export_notebook(Call& call);

}  // namespace routes::graph

namespace notebook::document {

rt::Task<routes::Reply> route(routes::Call& call);

}  // namespace notebook::document
}  // namespace veltrani::api
