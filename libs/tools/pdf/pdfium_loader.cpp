/*
 * Finds the PDF library at run time and binds its functions into one table for the whole process.
 * The search runs once: it gathers folders, the one from VELTRANI_PDFIUM_DIR ahead of those around
 * the executable, and tries each library file found until one loads with all its functions
 * present. If none does, the collected reasons become one error text. init_bindings must have
 * succeeded before pdfium() is used.
 */
#include "tools/pdf/pdfium_loader.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <system_error>

namespace veltrani::tools {
namespace fs = std::filesystem;
namespace {

// Set once, by the first attempt that binds; never unbound.
PdfiumBindings* g_bindings = nullptr;

std::string dl_error(std::string_view fallback) {
  // dlerror returns null when nothing is pending, hence the fallback. The text is copied because a
  // later dl call may overwrite it.
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}

// Resolves every function the engine calls; the error names the first one missing.
std::expected<void, std::string> resolve(void* handle, PdfiumBindings& b, const fs::path& file) {
  auto bind = [&](auto& slot, const char* name) -> bool {
    // Clears any older error, so that the text read after a failed dlsym belongs to this symbol.
    dlerror();
    void* sym = dlsym(handle, name);
    if (sym == nullptr) return false;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    return true;
  };
// The return leaves resolve itself, so the first missing symbol ends the binding and later slots
// stay unfilled.
#define VELTRANI_BIND(field, symbol)                                                     \
  if (!bind(b.field, #symbol))                                                           \
  return std::unexpected(dl_error(fmt::format("{}: undefined symbol: {}", file.string(), #symbol)))
  VELTRANI_BIND(InitLibrary, FPDF_InitLibrary);
  VELTRANI_BIND(LoadDocument, FPDF_LoadDocument);
  VELTRANI_BIND(GetLastError, FPDF_GetLastError);
  VELTRANI_BIND(CloseDocument, FPDF_CloseDocument);
  VELTRANI_BIND(GetPageCount, FPDF_GetPageCount);
  VELTRANI_BIND(LoadPage, FPDF_LoadPage);
  VELTRANI_BIND(ClosePage, FPDF_ClosePage);
  VELTRANI_BIND(GetPageWidthF, FPDF_GetPageWidthF);
  VELTRANI_BIND(GetPageHeightF, FPDF_GetPageHeightF);
  VELTRANI_BIND(TextLoadPage, FPDFText_LoadPage);
  VELTRANI_BIND(TextClosePage, FPDFText_ClosePage);
  VELTRANI_BIND(TextCountChars, FPDFText_CountChars);
  VELTRANI_BIND(TextGetText, FPDFText_GetText);
  VELTRANI_BIND(PageCountObjects, FPDFPage_CountObjects);
  VELTRANI_BIND(PageGetObject, FPDFPage_GetObject);
  VELTRANI_BIND(PageObjGetType, FPDFPageObj_GetType);
  VELTRANI_BIND(BitmapCreateEx, FPDFBitmap_CreateEx);
  VELTRANI_BIND(BitmapFillRect, FPDFBitmap_FillRect);
  VELTRANI_BIND(BitmapGetBuffer, FPDFBitmap_GetBuffer);
  VELTRANI_BIND(BitmapGetStride, FPDFBitmap_GetStride);
  VELTRANI_BIND(BitmapDestroy, FPDFBitmap_Destroy);
  VELTRANI_BIND(RenderPageBitmap, FPDF_RenderPageBitmap);
#undef VELTRANI_BIND
  return {};
}

std::expected<void, std::string> attempt(const fs::path& file) {
  if (g_bindings != nullptr) return {};  // already bound in this process
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(dl_error(fmt::format("{}: cannot be loaded", file.string())));
  auto bindings = std::make_unique<PdfiumBindings>();
  if (auto r = resolve(handle, *bindings, file); !r) {
    // Safe to unload here: the error is already a copied string, and the half-filled table was
    // never published.
    dlclose(handle);
    return r;
  }
  // The library must be initialised before its other functions are called, so the table is
  // published only after this.
  bindings->InitLibrary();
  // The library stays loaded for the life of the process.
  g_bindings = bindings.release();
  return {};
}

std::expected<void, std::string> bind_once() {
  std::vector<fs::path> folders;
  std::vector<std::string> errors;
  if (const char* dir = std::getenv("VELTRANI_PDFIUM_DIR"); dir != nullptr) {
    fs::path p(dir);
    if (p.is_absolute()) {
      folders.push_back(p);
    } else {
      // A relative path is noted but does not stop the search; the note is seen only if every
      // other place fails too.
      errors.push_back(fmt::format("VELTRANI_PDFIUM_DIR is not an absolute path ({:?}), so it was not searched", dir));
    }
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.is_absolute() && exe.has_parent_path()) {
    for (auto& d : library_dirs(exe.parent_path())) folders.push_back(std::move(d));
  }

  std::vector<fs::path> candidates;
  for (const auto& folder : folders) {
    auto file = folder / kPdfiumLibraryName;
    // The error_code overload does not throw, so a missing or unreadable folder just yields no
    // candidate.
    if (fs::is_regular_file(file, ec)) candidates.push_back(std::move(file));
  }
  for (const auto& file : candidates) {
    auto r = attempt(file);
    // The first library that binds wins, and errors from earlier candidates are dropped.
    if (r) return r;
    errors.push_back(std::move(r.error()));
  }
  // The list of folders is given only when no file was found; otherwise the errors already name
  // each file that failed.
  if (candidates.empty()) {
    std::string searched;
    for (const auto& f : folders) {
      if (!searched.empty()) searched += ", ";
      searched += f.string();
    }
    errors.push_back(fmt::format("{} was not found in any of: {}", kPdfiumLibraryName,
                                 searched.empty() ? std::string("(no folder)") : searched));
  }
  std::string cause;
  for (const auto& e : errors) {
    if (!cause.empty()) cause += "; ";
    cause += e;
  }
  return std::unexpected(std::move(cause));
}

}  // namespace

std::vector<fs::path> library_dirs(const fs::path& folder) {
  std::vector<fs::path> dirs{folder / "pdfium", folder};
  const fs::path parent = folder.parent_path();
  // A bare relative name has an empty parent and the root is its own parent; neither gives further
  // folders.
  if (!parent.empty() && parent != folder) {
    dirs.push_back(parent / "Frameworks");
    dirs.push_back(parent / "Resources" / "pdfium");
    dirs.push_back(parent / "lib" / "veltrani" / "pdfium");
    dirs.push_back(parent / "lib" / "Veltrani" / "pdfium");
  }
  return dirs;
}

const std::expected<void, std::string>& init_bindings() {
  // A function-local static is the once-cell: later callers wait for the
  // first, then read the kept outcome.
  static const std::expected<void, std::string> outcome = bind_once();
  // A failure is kept as well, so a library installed later is noticed only after a restart.
  return outcome;
}

// Dereferences without a check: g_bindings is null until init_bindings has succeeded.
PdfiumBindings& pdfium() { return *g_bindings; }

}  // namespace veltrani::tools
