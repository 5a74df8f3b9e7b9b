// Binding the PDF library (libpdfium.so) at run time, once per process.
//
// Only absolute folders are searched: $VELTRANI_PDFIUM_DIR when it is an
// absolute path, then the folders of library_dirs() around the running
// executable. Never the working folder or the loader's own search path, so
// a file planted where the program happens to run is never loaded.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pdfium/fpdf_api.h"

namespace veltrani::tools {

inline constexpr const char* kPdfiumLibraryName = "libpdfium.so";

// For the folder F holding the executable: F/pdfium, F, then, when F has a
// parent P, P/Frameworks, P/Resources/pdfium, P/lib/veltrani/pdfium and
// P/lib/Veltrani/pdfium.
std::vector<std::filesystem::path> library_dirs(const std::filesystem::path& folder);

// The bound functions. Every call into them is made under `lock`, the
// process-wide lock the library's lack of thread safety asks for.
struct PdfiumBindings {
  std::mutex lock;
  decltype(&FPDF_InitLibrary) InitLibrary;
  decltype(&FPDF_LoadDocument) LoadDocument;
  decltype(&FPDF_GetLastError) GetLastError;
  decltype(&FPDF_CloseDocument) CloseDocument;
  decltype(&FPDF_GetPageCount) GetPageCount;
  decltype(&FPDF_LoadPage) LoadPage;
  decltype(&FPDF_ClosePage) ClosePage;
  decltype(&FPDF_GetPageWidthF) GetPageWidthF;
  decltype(&FPDF_GetPageHeightF) GetPageHeightF;
  decltype(&FPDFText_LoadPage) TextLoadPage;
  decltype(&FPDFText_ClosePage) TextClosePage;
  decltype(&FPDFText_CountChars) TextCountChars;
  decltype(&FPDFText_GetText) TextGetText;
  decltype(&FPDFPage_CountObjects) PageCountObjects;
  decltype(&FPDFPage_GetObject) PageGetObject;
  decltype(&FPDFPageObj_GetType) PageObjGetType;
  decltype(&FPDFBitmap_CreateEx) BitmapCreateEx;
  decltype(&FPDFBitmap_FillRect) BitmapFillRect;
  decltype(&FPDFBitmap_GetBuffer) BitmapGetBuffer;
  decltype(&FPDFBitmap_GetStride) BitmapGetStride;
  decltype(&FPDFBitmap_Destroy) BitmapDestroy;
  decltype(&FPDF_RenderPageBitmap) RenderPageBitmap;
};

// The outcome of binding, computed on first use and kept for the life of
// the process: success, or every attempt's error joined by "; ".
const std::expected<void, std::string>& init_bindings();

// The bindings; only valid after init_bindings() succeeded.
PdfiumBindings& pdfium();

}  // namespace veltrani::tools
