/*
 * Opens PDF files through the bound library, reads their page signals and text, and renders pages
 * to PNG. Each public call works alone: it opens the document, loads the pages it needs one at a
 * time and closes everything again through owning wrappers. The threads share the single function
 * table from pdfium() and its lock, which the helpers take for short stretches and release before
 * handing results on. The library must be bound before any of this runs.
 */
#include "tools/pdf/pdfium_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/utf8.h"
#include "tools/pdf/page_text.h"
#include "tools/pdf/pdfium_loader.h"
#include "tools/pdf/render.h"

namespace veltrani::tools {
namespace {

std::string error_text(FPDF_DWORD code) {
  // FPDF_ERR_SUCCESS has no case of its own and would get the default text, so call this only once
  // a failure is known.
  switch (code) {
    case FPDF_ERR_FILE: return "the file could not be found or opened";
    case FPDF_ERR_FORMAT: return "the file is not a PDF or is damaged";
    case FPDF_ERR_PASSWORD: return "the PDF is password-protected";
    case FPDF_ERR_SECURITY: return "the PDF uses an unsupported security scheme";
    case FPDF_ERR_PAGE: return "a page is missing or its content is damaged";
    default: return "the PDF library failed for an unknown reason";
  }
}

// One open document; every call into the library is made under its lock.
class Document {
 public:
  static std::expected<Document, std::string> open(const std::filesystem::path& path) {
    auto& lib = pdfium();
    // The lock spans both the load and GetLastError, since another thread's call in between could
    // replace the error code.
    std::lock_guard lock(lib.lock);
    FPDF_DOCUMENT doc = lib.LoadDocument(path.c_str(), nullptr);
    if (doc == nullptr) return std::unexpected(error_text(lib.GetLastError()));
    return Document(doc);
  }
  // The moved-from object is left null, so its destructor closes nothing and the handle is closed
  // exactly once.
  Document(Document&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}
  Document& operator=(Document&&) = delete;
  ~Document() {
    if (doc_ == nullptr) return;
    auto& lib = pdfium();
    std::lock_guard lock(lib.lock);
    lib.CloseDocument(doc_);
  }

  std::uint32_t page_count() const {
    auto& lib = pdfium();
    std::lock_guard lock(lib.lock);
    const int n = lib.GetPageCount(doc_);
    // A zero or negative count becomes 0 before the cast, which would otherwise turn -1 into
    // 4294967295 pages.
    return n > 0 ? static_cast<std::uint32_t>(n) : 0;
  }

  // Page `number` (1-based), or none.
  FPDF_PAGE load_page(std::uint32_t number) const {
    auto& lib = pdfium();
    std::lock_guard lock(lib.lock);
    // The library counts pages from 0, so page 1 is index 0. Callers must not pass 0, because the
    // unsigned subtraction would wrap.
    return lib.LoadPage(doc_, static_cast<int>(number - 1));
  }

 private:
  explicit Document(FPDF_DOCUMENT doc) : doc_(doc) {}
  FPDF_DOCUMENT doc_;
};

// Takes the library lock itself, so a Page must be released where the current thread does not hold
// that lock. Callers declare the Page after its Document, so that the page closes first.
struct PageCloser {
  void operator()(fpdf_page_t__* page) const {
    auto& lib = pdfium();
    std::lock_guard lock(lib.lock);
    lib.ClosePage(page);
  }
};
using Page = std::unique_ptr<fpdf_page_t__, PageCloser>;

struct BitmapDestroyer {
  void operator()(fpdf_bitmap_t__* bitmap) const {
    auto& lib = pdfium();
    std::lock_guard lock(lib.lock);
    lib.BitmapDestroy(bitmap);
  }
};
using Bitmap = std::unique_ptr<fpdf_bitmap_t__, BitmapDestroyer>;

std::string page_load_error(std::uint32_t number) {
  // Uses a fixed reason instead of GetLastError: load_page has already released the lock, and the
  // last error may by now belong to another thread.
  return fmt::format("page {} could not be loaded: {}", number, error_text(FPDF_ERR_PAGE));
}

// The page's whole text as UTF-8, or empty when it cannot be taken.
std::string page_text(FPDF_PAGE page) {
  auto& lib = pdfium();
  std::u16string units;
  {
    std::lock_guard lock(lib.lock);
    FPDF_TEXTPAGE text = lib.TextLoadPage(page);
    if (text == nullptr) return {};
    const int count = lib.TextCountChars(text);
    if (count > 0) {
      // One extra unit leaves room for the terminator that TextGetText writes. The returned count
      // includes it, hence the minus one below: 6 written means 5 units of text.
      units.resize(static_cast<std::size_t>(count) + 1);
      const int written = lib.TextGetText(text, 0, count, reinterpret_cast<unsigned short*>(units.data()));
      units.resize(written > 0 ? static_cast<std::size_t>(written) - 1 : 0);
    }
    lib.TextClosePage(text);
  }
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // Joins a surrogate pair into one scalar: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. A half without its partner becomes the replacement character, so the output stays
    // valid UTF-8.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = core::utf8::kReplacement;
    }
    core::utf8::append(out, c);
  }
  return out;
}

// Looks only at the page's direct objects. An image inside a form object is not counted, as the
// form itself is what the page lists.
std::uint32_t top_level_images(FPDF_PAGE page) {
  auto& lib = pdfium();
  std::lock_guard lock(lib.lock);
  const int n = lib.PageCountObjects(page);
  std::uint32_t images = 0;
  for (int i = 0; i < n; ++i) {
    if (lib.PageObjGetType(lib.PageGetObject(page, i)) == FPDF_PAGEOBJ_IMAGE) ++images;
  }
  return images;
}

std::expected<RenderedPage, std::string> render_page(FPDF_PAGE page, std::uint32_t number, double dpi) {
  auto& lib = pdfium();
  double width = 0, height = 0;
  {
    std::lock_guard lock(lib.lock);
    width = lib.GetPageWidthF(page);
    height = lib.GetPageHeightF(page);
  }
  // Turns points into pixels: a page 612 pt wide at 36 dpi becomes 306 pixels wide.
  auto geometry = clamp_render_geometry(width, height, dpi);
  if (!geometry) return std::unexpected(geometry.error());
  const int w = static_cast<int>(geometry->width);
  const int h = static_cast<int>(geometry->height);

  // Declared outside the locked block on purpose: on an early return from inside it the guard
  // unlocks first, and only then does BitmapDestroyer take the lock again.
  Bitmap bitmap;
  unsigned char* pixels = nullptr;
  std::size_t stride = 0;
  {
    std::lock_guard lock(lib.lock);
    bitmap.reset(lib.BitmapCreateEx(w, h, FPDFBitmap_BGRA, nullptr, 0));
    if (!bitmap) return std::unexpected(fmt::format("page {}: a {}x{} bitmap could not be allocated", number, w, h));
    lib.BitmapFillRect(bitmap.get(), 0, 0, w, h, 0xFFFFFFFF);  // opaque white paper
    lib.RenderPageBitmap(bitmap.get(), page, 0, 0, w, h, 0, 0);
    if (auto code = lib.GetLastError(); code != FPDF_ERR_SUCCESS) {
      return std::unexpected(fmt::format("page {} could not be rendered: {}", number, error_text(code)));
    }
    pixels = static_cast<unsigned char*>(lib.BitmapGetBuffer(bitmap.get()));
    stride = static_cast<std::size_t>(lib.BitmapGetStride(bitmap.get()));
  }
  if (pixels == nullptr) return std::unexpected(fmt::format("page {}: the bitmap has no pixels", number));
  // Encoding runs without the lock, so other threads can use the library meanwhile. The pixels
  // belong to the bitmap, which lives until this function returns.
  auto png = png::encode_bgra(pixels, geometry->width, geometry->height, stride);
  if (!png) return std::unexpected(fmt::format("PNG encode failed: {}", png.error()));
  return RenderedPage{canonicalize_png(std::move(*png)), number, geometry->width, geometry->height};
}

}  // namespace

std::shared_ptr<PdfEngine> PdfiumEngine::make_bound() { return std::make_shared<PdfiumEngine>(Private{}); }

std::expected<void, std::string> PdfiumEngine::probe(const std::filesystem::path& path) const {
  auto doc = Document::open(path);
  if (!doc) return std::unexpected(doc.error());
  return {};
}

std::expected<PdfDocInfo, std::string> PdfiumEngine::info(const std::filesystem::path& path) const {
  auto doc = Document::open(path);
  if (!doc) return std::unexpected(doc.error());
  PdfDocInfo info;
  info.page_count = doc->page_count();
  // The count is the file's own claim: reserve no more than a real document has.
  info.signals.reserve(std::min<std::uint32_t>(info.page_count, 4096));
  for (std::uint32_t n = 1; n <= info.page_count; ++n) {
    Page page(doc->load_page(n));
    // The signals may therefore be fewer than page_count, which keeps the number the file claims.
    // extract_pages and render_pages fail outright in the same case.
    if (!page) break;  // what was read so far stands
    const std::string text = page_text(page.get());
    info.signals.push_back(PageSignal{n, static_cast<std::uint32_t>(core::utf8::scalar_count(text)),
                                      top_level_images(page.get()), math_density(text)});
  }
  return info;
}

std::expected<std::vector<PageText>, std::string> PdfiumEngine::extract_pages(
    const std::filesystem::path& path, std::span<const std::uint32_t> pages) const {
  auto doc = Document::open(path);
  if (!doc) return std::unexpected(doc.error());
  const auto count = doc->page_count();
  std::vector<PageText> out;
  for (auto n : pages) {
    // Pages outside the document are skipped without an error, so the result can be shorter than
    // the request. Order and duplicates are kept, and a repeated page is read again.
    if (n < 1 || n > count) continue;
    Page page(doc->load_page(n));
    if (!page) return std::unexpected(page_load_error(n));
    out.emplace_back(n, page_text(page.get()));
  }
  return out;
}

std::expected<std::vector<RenderedPage>, std::string> PdfiumEngine::render_pages(
    const std::filesystem::path& path, std::span<const std::uint32_t> pages, double dpi) const {
  // NaN needs the isfinite test, as it compares false with everything and would slip past dpi <=
  // 0.
  if (!std::isfinite(dpi) || dpi <= 0) return std::unexpected("DPI must be a positive, finite number");
  auto doc = Document::open(path);
  if (!doc) return std::unexpected(doc.error());
  const auto count = doc->page_count();
  std::vector<RenderedPage> out;
  for (auto n : pages) {
    if (n < 1 || n > count) continue;
    Page page(doc->load_page(n));
    if (!page) return std::unexpected(page_load_error(n));
    auto rendered = render_page(page.get(), n, dpi);
    if (!rendered) return std::unexpected(rendered.error());
    out.push_back(std::move(*rendered));
  }
  return out;
}

}  // namespace veltrani::tools
