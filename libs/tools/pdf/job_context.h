// PdfJobContext: what the PDF tools of one background job share: the job's
// download folder, the process's PDF engine and the address guard. Every
// path a model gives is confined to the folder by scoped_path.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/random.h"
#include "tools/framework/registry.h"
#include "tools/framework/tool.h"
#include "tools/pdf/engine.h"
#include "tools/web/guard.h"
#include "tools/web/url.h"

namespace veltrani::tools {

struct PdfJobContext {
  std::filesystem::path dir;  // absolute
  std::shared_ptr<PdfEngine> engine;
  HostGuard guard;
  core::RandomSource* random;  // draws the names of downloads

  // The guard refuses loopback and private hosts.
  static std::shared_ptr<const PdfJobContext> create(std::filesystem::path dir, std::shared_ptr<PdfEngine> engine);
  // Tests hand in a guard that lets loopback through and fixed randomness
  // (which must outlive the context).
  static std::shared_ptr<const PdfJobContext> create(std::filesystem::path dir, std::shared_ptr<PdfEngine> engine,
                                                     HostGuard guard,
                                                     core::RandomSource& random = core::system_random());

  // The canonical path of `path` (absolute, or relative to dir) when it
  // names an existing file inside dir, symbolic links followed; else the
  // error outcome to return as it is.
  std::expected<std::filesystem::path, ToolOutcome> scoped_path(std::string_view path) const;
};

namespace fetch_pdf {

inline constexpr std::size_t kDownloadCap = 26'214'400;  // 25 MiB

// Lexical: "." dropped, ".." removes the last component kept (none above the
// root), empty components dropped. The disk is not touched.
std::filesystem::path normalize(const std::filesystem::path& path);

// The "path" argument of the inspection tools.
registry::PropertyEntry path_prop();

// "{slug}-{8 hex digits}.pdf" from the last segment of the URL's path.
std::string slug_filename(const Url& final_url, core::RandomSource& random = core::system_random());

}  // namespace fetch_pdf
}  // namespace veltrani::tools
