// libpdfium.so: the C interface of fpdf_api.h over MuPDF.
//
// One MuPDF context serves the whole process, guarded by one mutex that every
// exported function takes, so a caller that forgets to serialise cannot
// corrupt it. MuPDF reports failures by longjmp (fz_try/fz_catch): the code
// inside those blocks touches only plain pointers and values marked with
// fz_var, never objects with destructors.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/pdfium/fpdf_api.h"

// C linkage keeps the plain names that callers look up at run time, and the attribute keeps them
// visible even when the rest of the library is compiled with hidden visibility.
#define FPDF_EXPORT extern "C" __attribute__((visibility("default")))

struct fpdf_document_t__ {
  pdf_document* doc;
};

// A handle to one of these points into the page's `objects` vector; it is never freed on its own.
struct fpdf_pageobject_t__ {
  int type;
};

// `bounds` is read once at load. `objects` is filled on the first object query and never grows
// afterwards, so pointers into it hold until the page is closed.
struct fpdf_page_t__ {
  pdf_page* page;
  fz_rect bounds;
  bool objects_read = false;
  std::vector<fpdf_pageobject_t__> objects;
};

// A plain copy of the text that refers to no MuPDF object, so it stays usable after its page is
// closed.
struct fpdf_textpage_t__ {
  std::vector<unsigned short> text;  // UTF-16 units, no terminator
};

// `owned` is true only when the buffer was allocated here; a caller's buffer is never freed.
struct fpdf_bitmap_t__ {
  int width;
  int height;
  int stride;
  unsigned char* buffer;
  bool owned;
};

namespace {

// Not recursive: the helpers below run with it already held and must not lock it or call an
// exported function that does.
std::mutex g_mutex;
fz_context* g_ctx = nullptr;
// Opening a document sets this on success and failure alike. Loading a page sets it only on
// failure, so an older code can still be there after a page loads.
FPDF_DWORD g_last_error = FPDF_ERR_SUCCESS;

// MuPDF prints every warning and error to stderr by default; callers get
// codes instead.
void quiet(void*, const char*) {}

// Creates the context on first use, so loading a document works without FPDF_InitLibrary. The
// context gets no lock callbacks, which leaves `g_mutex` as what keeps threads apart. If creation
// fails, null is returned and the next call tries again.
fz_context* context() {
  if (g_ctx == nullptr) {
    // The resource cache outlives documents in a long-running server: keep it small.
    g_ctx = fz_new_context(nullptr, nullptr, 64u << 20);
    if (g_ctx != nullptr) {
      fz_set_error_callback(g_ctx, quiet, nullptr);
      fz_set_warning_callback(g_ctx, quiet, nullptr);
    }
  }
  return g_ctx;
}

// The error is classified by its text: "crypt" catches words such as "encryption" and "decrypt". A
// null message counts as empty and gives false.
bool mentions_encryption(const char* message) {
  std::string_view m = message ? message : "";
  return m.find("crypt") != std::string_view::npos || m.find("security handler") != std::string_view::npos;
}

// Opens `stm` (taking it over) as a PDF and checks the password.
FPDF_DOCUMENT open_stream(fz_context* c, fz_stream* stm, const char* password) {
  pdf_document* doc = nullptr;
  int error = FPDF_ERR_SUCCESS;
  // Locals changed inside fz_try and read after a longjmp are indeterminate unless marked this
  // way.
  fz_var(doc);
  fz_var(error);
  fz_try(c) {
    doc = pdf_open_document_with_stream(c, stm);
  }
  // Runs on success and failure. An opened document keeps its own reference to the stream, so this
  // only gives up ours.
  fz_always(c) {
    fz_drop_stream(c, stm);
  }
  fz_catch(c) {
    doc = nullptr;
    error = mentions_encryption(fz_caught_message(c)) ? FPDF_ERR_SECURITY : FPDF_ERR_FORMAT;
  }
  if (doc != nullptr) {
    // The password check can throw too, so it needs a block of its own. A null password is tried
    // as an empty one.
    fz_try(c) {
      if (pdf_needs_password(c, doc) && !pdf_authenticate_password(c, doc, password ? password : "")) {
        error = FPDF_ERR_PASSWORD;
      }
    }
    fz_catch(c) {
      error = FPDF_ERR_SECURITY;
    }
  }
  // `doc` is null when opening failed and set when the password step did; MuPDF's drop functions
  // accept null, so one path serves both.
  if (error != FPDF_ERR_SUCCESS) {
    pdf_drop_document(c, doc);
    g_last_error = error;
    return nullptr;
  }
  g_last_error = FPDF_ERR_SUCCESS;
  return new fpdf_document_t__{doc};
}

// Records the page's top-level objects the way the content stream draws
// them: each painting operator is one object, and a form is one object
// whatever it holds (its own content is not interpreted).
struct ObjectLister {
  // Must stay the first member: MuPDF passes back a `pdf_processor*`, and `note` casts it to the
  // whole struct.
  pdf_processor super;
  std::vector<fpdf_pageobject_t__>* out;
};

// The type is a template argument because path operators carry no operands, so `note` already has
// their callback signature. The operators below that take operands need small wrappers that
// discard them.
template <int kType>
void note(fz_context*, pdf_processor* proc) {
  reinterpret_cast<ObjectLister*>(proc)->out->push_back({kType});
}
void note_text_string(fz_context* c, pdf_processor* p, char*, size_t) { note<FPDF_PAGEOBJ_TEXT>(c, p); }
void note_text_array(fz_context* c, pdf_processor* p, pdf_obj*) { note<FPDF_PAGEOBJ_TEXT>(c, p); }
void note_text_dquote(fz_context* c, pdf_processor* p, float, float, char*, size_t) { note<FPDF_PAGEOBJ_TEXT>(c, p); }
void note_inline_image(fz_context* c, pdf_processor* p, fz_image*, const char*) { note<FPDF_PAGEOBJ_IMAGE>(c, p); }
void note_image(fz_context* c, pdf_processor* p, const char*, fz_image*) { note<FPDF_PAGEOBJ_IMAGE>(c, p); }
void note_shading(fz_context* c, pdf_processor* p, const char*, fz_shade*) { note<FPDF_PAGEOBJ_SHADING>(c, p); }
void note_form(fz_context* c, pdf_processor* p, const char*, pdf_obj*, pdf_obj*) { note<FPDF_PAGEOBJ_FORM>(c, p); }

void read_objects(fz_context* c, fpdf_page_t__* page) {
  // Set before reading, so a damaged page is not interpreted again and its partial list does not
  // gain duplicates.
  page->objects_read = true;
  pdf_processor* proc = nullptr;
  fz_var(proc);
  fz_try(c) {
    // The processor comes back zeroed, and MuPDF skips operators whose callback is null, so only
    // those assigned below are recorded.
    auto* lister = static_cast<ObjectLister*>(pdf_new_processor(c, sizeof(ObjectLister)));
    proc = &lister->super;
    lister->out = &page->objects;
    proc->op_Tj = note_text_string;
    proc->op_squote = note_text_string;
    proc->op_dquote = note_text_dquote;
    // One TJ is one text object, however many strings its array holds.
    proc->op_TJ = note_text_array;
    // Only operators that paint a path count: two `re` followed by one `f` give a single object.
    // `op_n` stays unset, so a path used just for clipping is not listed.
    proc->op_S = note<FPDF_PAGEOBJ_PATH>;
    proc->op_s = note<FPDF_PAGEOBJ_PATH>;
    proc->op_F = note<FPDF_PAGEOBJ_PATH>;
    proc->op_f = note<FPDF_PAGEOBJ_PATH>;
    proc->op_fstar = note<FPDF_PAGEOBJ_PATH>;
    proc->op_B = note<FPDF_PAGEOBJ_PATH>;
    proc->op_Bstar = note<FPDF_PAGEOBJ_PATH>;
    proc->op_b = note<FPDF_PAGEOBJ_PATH>;
    proc->op_bstar = note<FPDF_PAGEOBJ_PATH>;
    proc->op_BI = note_inline_image;
    proc->op_Do_image = note_image;
    proc->op_sh = note_shading;
    proc->op_Do_form = note_form;
    pdf_process_contents(c, proc, page->page->doc, pdf_page_resources(c, page->page),
                         pdf_page_contents(c, page->page), nullptr);
    // Closing belongs to a successful run and may throw, so it sits inside the try; dropping
    // happens either way.
    pdf_close_processor(c, proc);
  }
  fz_always(c) {
    pdf_drop_processor(c, proc);
  }
  fz_catch(c) {
    // What was listed before the damaged operator stays, as a partial page does.
  }
}

void append_utf16(std::vector<unsigned short>& out, int cp) {
  // Surrogate values and anything outside Unicode become U+FFFD, so the output never holds an
  // unpaired surrogate.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp >= 0x10000) {
    // U+1F600 less 0x10000 is 0xF600: the top bits 0x3D give 0xD83D and the low ten bits 0x200
    // give 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<unsigned short>(cp));
  }
}

// Turns a MuPDF throw into null, which keeps the fz_try block away from the caller's vector code.
fz_stext_page* make_stext(fz_context* c, fz_page* page) {
  fz_stext_page* stext = nullptr;
  fz_var(stext);
  fz_try(c) {
    fz_stext_options options{};
    stext = fz_new_stext_page_from_page(c, page, &options);
  }
  fz_catch(c) {
    stext = nullptr;
  }
  return stext;
}

}  // namespace

FPDF_EXPORT void FPDF_InitLibrary(void) {
  std::lock_guard lock(g_mutex);
  context();
}

// Documents and pages are dropped through `g_ctx`, so they must be closed before this. A later
// load creates a new context.
FPDF_EXPORT void FPDF_DestroyLibrary(void) {
  std::lock_guard lock(g_mutex);
  if (g_ctx != nullptr) fz_drop_context(g_ctx);
  g_ctx = nullptr;
}

// Reading the code does not reset it.
FPDF_EXPORT FPDF_DWORD FPDF_GetLastError(void) {
  std::lock_guard lock(g_mutex);
  return g_last_error;
}

FPDF_EXPORT FPDF_DOCUMENT FPDF_LoadDocument(FPDF_STRING file_path, FPDF_BYTESTRING password) {
  std::lock_guard lock(g_mutex);
  fz_context* c = context();
  if (c == nullptr || file_path == nullptr) {
    g_last_error = c == nullptr ? FPDF_ERR_UNKNOWN : FPDF_ERR_FILE;
    return nullptr;
  }
  fz_stream* stm = nullptr;
  fz_var(stm);
  fz_try(c) {
    stm = fz_open_file(c, file_path);
  }
  fz_catch(c) {
    g_last_error = FPDF_ERR_FILE;
    // Returning from fz_catch is allowed, because the exception frame is already popped; inside
    // fz_try it would leave the frame on MuPDF's stack.
    return nullptr;
  }
  return open_stream(c, stm, password);
}

FPDF_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password) {
  std::lock_guard lock(g_mutex);
  fz_context* c = context();
  // Only a negative size is refused here; an empty buffer goes on to the parser.
  if (c == nullptr || data_buf == nullptr || size < 0) {
    g_last_error = c == nullptr ? FPDF_ERR_UNKNOWN : FPDF_ERR_FORMAT;
    return nullptr;
  }
  fz_stream* stm = nullptr;
  fz_var(stm);
  fz_try(c) {
    // The caller keeps the bytes alive while the document is open.
    stm = fz_open_memory(c, static_cast<const unsigned char*>(data_buf), static_cast<size_t>(size));
  }
  fz_catch(c) {
    // Nothing has been parsed yet, so this is not reported as a format error.
    g_last_error = FPDF_ERR_UNKNOWN;
    return nullptr;
  }
  return open_stream(c, stm, password);
}

FPDF_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  if (document == nullptr) return;
  std::lock_guard lock(g_mutex);
  pdf_drop_document(g_ctx, document->doc);
  delete document;
}

// A null handle and a failed count both give 0, and the last error is left alone.
FPDF_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  if (document == nullptr) return 0;
  std::lock_guard lock(g_mutex);
  fz_context* c = g_ctx;
  int count = 0;
  fz_var(count);
  fz_try(c) {
    count = pdf_count_pages(c, document->doc);
  }
  fz_catch(c) {
    count = 0;
  }
  return count;
}

FPDF_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index) {
  if (document == nullptr) return nullptr;
  std::lock_guard lock(g_mutex);
  fz_context* c = g_ctx;
  pdf_page* page = nullptr;
  fz_rect bounds = fz_empty_rect;
  fz_var(page);
  fz_try(c) {
    // An index out of range is thrown, so it shares the cleanup and error code of a page that
    // fails to load.
    if (page_index < 0 || page_index >= pdf_count_pages(c, document->doc)) {
      fz_throw(c, FZ_ERROR_GENERIC, "no such page");
    }
    page = pdf_load_page(c, document->doc, page_index);
    bounds = fz_bound_page(c, &page->super);
  }
  fz_catch(c) {
    // The page is already loaded if `fz_bound_page` was what threw. The test for null avoids
    // taking a member's address through a null pointer.
    fz_drop_page(c, page ? &page->super : nullptr);
    g_last_error = FPDF_ERR_PAGE;
    return nullptr;
  }
  return new fpdf_page_t__{page, bounds, false, {}};
}

// Also ends the life of the object handles taken from this page.
FPDF_EXPORT void FPDF_ClosePage(FPDF_PAGE page) {
  if (page == nullptr) return;
  std::lock_guard lock(g_mutex);
  fz_drop_page(g_ctx, &page->page->super);
  delete page;
}

// These read only the bounds stored at load, so they need neither MuPDF nor the lock.
FPDF_EXPORT float FPDF_GetPageWidthF(FPDF_PAGE page) { return page ? page->bounds.x1 - page->bounds.x0 : 0.0f; }
FPDF_EXPORT float FPDF_GetPageHeightF(FPDF_PAGE page) { return page ? page->bounds.y1 - page->bounds.y0 : 0.0f; }

FPDF_EXPORT FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  if (page == nullptr) return nullptr;
  std::lock_guard lock(g_mutex);
  fz_context* c = g_ctx;
  fz_stext_page* stext = make_stext(c, &page->page->super);
  if (stext == nullptr) return nullptr;
  auto* out = new fpdf_textpage_t__{};
  // Lines are separated by CR LF, as the library's own text extraction does.
  bool first_line = true;
  for (fz_stext_block* block = stext->first_block; block != nullptr; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      // The separator goes before every line but the first, across blocks as well, so none trails.
      // Lines "ab" and "c" give five units: a, b, CR, LF, c.
      if (!first_line) {
        out->text.push_back('\r');
        out->text.push_back('\n');
      }
      first_line = false;
      for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) append_utf16(out->text, ch->c);
    }
  }
  // The text has been copied out, so the structured page is no longer needed.
  fz_drop_stext_page(c, stext);
  return out;
}

FPDF_EXPORT void FPDFText_ClosePage(FPDF_TEXTPAGE text_page) { delete text_page; }

// Counts UTF-16 units: a line break is 2, as is a character above U+FFFF.
FPDF_EXPORT int FPDFText_CountChars(FPDF_TEXTPAGE text_page) {
  return text_page ? static_cast<int>(text_page->text.size()) : -1;
}

FPDF_EXPORT int FPDFText_GetText(FPDF_TEXTPAGE text_page, int start_index, int count, unsigned short* result) {
  if (text_page == nullptr || result == nullptr || start_index < 0 || count < 0) return 0;
  const auto size = text_page->text.size();
  const auto start = static_cast<size_t>(start_index);
  if (start > size) return 0;
  // With 5 units stored, start 3 and count 10 copy 2 units, add the 0 and return 3. A start equal
  // to the size writes just the 0 and returns 1; a start beyond it returns 0 and leaves `result`
  // untouched.
  const size_t n = std::min(static_cast<size_t>(count), size - start);
  if (n > 0) std::memcpy(result, text_page->text.data() + start, n * sizeof(unsigned short));
  result[n] = 0;
  return static_cast<int>(n + 1);
}

FPDF_EXPORT int FPDFPage_CountObjects(FPDF_PAGE page) {
  if (page == nullptr) return -1;
  std::lock_guard lock(g_mutex);
  if (!page->objects_read) read_objects(g_ctx, page);
  return static_cast<int>(page->objects.size());
}

// The handle points into the page's own list, so callers neither free it nor use it after closing
// the page.
FPDF_EXPORT FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index) {
  if (page == nullptr || index < 0) return nullptr;
  std::lock_guard lock(g_mutex);
  if (!page->objects_read) read_objects(g_ctx, page);
  if (static_cast<size_t>(index) >= page->objects.size()) return nullptr;
  return &page->objects[static_cast<size_t>(index)];
}

FPDF_EXPORT int FPDFPageObj_GetType(FPDF_PAGEOBJECT page_object) {
  return page_object ? page_object->type : FPDF_PAGEOBJ_UNKNOWN;
}

FPDF_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride) {
  if (width <= 0 || height <= 0 || (format != FPDFBitmap_BGRx && format != FPDFBitmap_BGRA)) return nullptr;
  // Computed in 64 bits because width * 4 can exceed an int: a width of 600,000,000 would need
  // 2,400,000,000 bytes a row and is refused.
  const std::int64_t min_stride = static_cast<std::int64_t>(width) * 4;
  if (min_stride > INT32_MAX) return nullptr;
  if (stride == 0) stride = static_cast<int>(min_stride);
  // Refuses rows too short for the width, and with them any negative stride.
  if (stride < min_stride) return nullptr;
  unsigned char* buffer = static_cast<unsigned char*>(first_scan);
  const bool owned = buffer == nullptr;
  if (owned) {
    // Zeroed memory, so a new bitmap starts fully transparent black. A buffer passed in keeps its
    // contents, must hold height * stride bytes and must outlive the bitmap.
    buffer = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(height), static_cast<size_t>(stride)));
    if (buffer == nullptr) return nullptr;
  }
  return new fpdf_bitmap_t__{width, height, stride, buffer, owned};
}

FPDF_EXPORT FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return FPDFBitmap_CreateEx(width, height, alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, nullptr, 0);
}

FPDF_EXPORT void FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color) {
  if (bitmap == nullptr || width <= 0 || height <= 0) return;
  // Clips to the bitmap, in 64 bits so that left + width cannot overflow. Left -5 with width 10
  // fills columns 0 to 4; a rectangle wholly outside leaves the loops nothing to do.
  const std::int64_t x0 = std::max<std::int64_t>(left, 0);
  const std::int64_t y0 = std::max<std::int64_t>(top, 0);
  const std::int64_t x1 = std::min<std::int64_t>(static_cast<std::int64_t>(left) + width, bitmap->width);
  const std::int64_t y1 = std::min<std::int64_t>(static_cast<std::int64_t>(top) + height, bitmap->height);
  // 0xFF112233 is stored as the bytes 33 22 11 FF. Pixels are overwritten, not blended, whatever
  // the alpha.
  const unsigned char pixel[4] = {static_cast<unsigned char>(color), static_cast<unsigned char>(color >> 8),
                                  static_cast<unsigned char>(color >> 16), static_cast<unsigned char>(color >> 24)};
  for (std::int64_t y = y0; y < y1; ++y) {
    unsigned char* row = bitmap->buffer + y * bitmap->stride;
    for (std::int64_t x = x0; x < x1; ++x) std::memcpy(row + x * 4, pixel, 4);
  }
}

FPDF_EXPORT void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) { return bitmap ? bitmap->buffer : nullptr; }
FPDF_EXPORT int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) { return bitmap ? bitmap->width : 0; }
FPDF_EXPORT int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) { return bitmap ? bitmap->height : 0; }
FPDF_EXPORT int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap ? bitmap->stride : 0; }

FPDF_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (bitmap == nullptr) return;
  if (bitmap->owned) std::free(bitmap->buffer);
  delete bitmap;
}

FPDF_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                                       int size_y, int rotate, int flags) {
  // Returns before the last error is reset, so an older code survives these calls.
  if (bitmap == nullptr || page == nullptr || size_x <= 0 || size_y <= 0) return;
  std::lock_guard lock(g_mutex);
  // A failed draw is reported through the last error, so it starts clean.
  g_last_error = FPDF_ERR_SUCCESS;
  fz_context* c = g_ctx;
  const fz_rect b = page->bounds;
  const float w = b.x1 - b.x0;
  const float h = b.y1 - b.y0;
  // Written as negated comparisons so that NaN is refused along with zero and negative sizes,
  // before the division below.
  if (!(w > 0) || !(h > 0)) {
    g_last_error = FPDF_ERR_PAGE;
    return;
  }
  // Page space to the page's own top-left origin, turned by quarter turns
  // and put back into the positive quadrant, then fitted to the target box.
  fz_matrix m = fz_translate(-b.x0, -b.y0);
  // The remainder of a negative number is negative in C++, hence the second step: -1 becomes 3.
  const int quarter = ((rotate % 4) + 4) % 4;
  m = fz_concat(m, fz_rotate(90.0f * static_cast<float>(quarter)));
  const float turned_w = quarter % 2 ? h : w;
  const float turned_h = quarter % 2 ? w : h;
  // A quarter turn maps (x, y) to (-y, x), so x runs from -h to 0 and is moved back by h. On a 600
  // by 800 page the bottom-left corner (0, 800) goes to (-800, 0) and then to (0, 0).
  switch (quarter) {
    case 1: m = fz_concat(m, fz_translate(h, 0)); break;
    case 2: m = fz_concat(m, fz_translate(w, h)); break;
    case 3: m = fz_concat(m, fz_translate(0, w)); break;
    default: break;
  }
  // Each axis has its own factor, so the page is stretched if the box has other proportions. The
  // size describes the page after turning: a 600 by 800 page turned once is fitted as 800 by 600.
  m = fz_concat(m, fz_scale(static_cast<float>(size_x) / turned_w, static_cast<float>(size_y) / turned_h));
  // Comes after the scaling, so the offset is in bitmap pixels.
  m = fz_concat(m, fz_translate(static_cast<float>(start_x), static_cast<float>(start_y)));

  fz_pixmap* pix = nullptr;
  fz_device* dev = nullptr;
  fz_var(pix);
  fz_var(dev);
  fz_try(c) {
    // The pixmap wraps the bitmap's own memory, so drawing lands there directly and dropping the
    // pixmap does not free it. It is not cleared first: the page is painted over whatever the
    // caller filled in.
    pix = fz_new_pixmap_with_data(c, fz_device_bgr(c), bitmap->width, bitmap->height, nullptr, 1, bitmap->stride,
                                  bitmap->buffer);
    dev = fz_new_draw_device(c, fz_identity, pix);
    fz_run_page_contents(c, &page->page->super, dev, m, nullptr);
    // Without the flag, annotations and form fields are left out and only the page contents are
    // drawn.
    if (flags & FPDF_ANNOT) {
      fz_run_page_annots(c, &page->page->super, dev, m, nullptr);
      fz_run_page_widgets(c, &page->page->super, dev, m, nullptr);
    }
    // Closing finishes the drawing and can throw, so it stays inside the try; the drops below run
    // in both cases.
    fz_close_device(c, dev);
  }
  fz_always(c) {
    fz_drop_device(c, dev);
    fz_drop_pixmap(c, pix);
  }
  fz_catch(c) {
    // What was drawn before the failure remains in the bitmap.
    g_last_error = FPDF_ERR_PAGE;
  }
}
