// The C interface of the PDF library our PDF engine binds at run time, as
// that library's own builds export it: opaque handles, text as UTF-16LE,
// 4-byte BGRA/BGRx bitmaps with colours given as 0xAARRGGBB, and a
// process-wide last-error code set by the document and page loaders.
//
// libpdfium.so in this folder implements it over MuPDF; any build of the
// library with these exports can take its place. None of the functions is
// safe to call from two threads at once: callers serialise them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fpdf_document_t__* FPDF_DOCUMENT;
typedef struct fpdf_page_t__* FPDF_PAGE;
typedef struct fpdf_textpage_t__* FPDF_TEXTPAGE;
typedef struct fpdf_pageobject_t__* FPDF_PAGEOBJECT;
typedef struct fpdf_bitmap_t__* FPDF_BITMAP;

typedef int FPDF_BOOL;
typedef unsigned long FPDF_DWORD;
typedef const char* FPDF_STRING;
typedef const char* FPDF_BYTESTRING;

// FPDF_GetLastError codes.
#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
#define FPDF_ERR_FILE 2      // missing or unreadable file
#define FPDF_ERR_FORMAT 3    // not a PDF, or damaged beyond repair
#define FPDF_ERR_PASSWORD 4  // a password is needed or was wrong
#define FPDF_ERR_SECURITY 5  // an unsupported security handler
#define FPDF_ERR_PAGE 6      // page missing or its content unreadable

// FPDFPageObj_GetType results.
#define FPDF_PAGEOBJ_UNKNOWN 0
#define FPDF_PAGEOBJ_TEXT 1
#define FPDF_PAGEOBJ_PATH 2
#define FPDF_PAGEOBJ_IMAGE 3
#define FPDF_PAGEOBJ_SHADING 4
#define FPDF_PAGEOBJ_FORM 5

// FPDFBitmap_CreateEx formats (4 bytes a pixel for the two we use).
#define FPDFBitmap_Unknown 0
#define FPDFBitmap_Gray 1
#define FPDFBitmap_BGR 2
#define FPDFBitmap_BGRx 3
#define FPDFBitmap_BGRA 4

// FPDF_RenderPageBitmap flags.
#define FPDF_ANNOT 0x01

void FPDF_InitLibrary(void);
void FPDF_DestroyLibrary(void);

// `password` may be NULL. NULL on failure, with the reason in FPDF_GetLastError.
FPDF_DOCUMENT FPDF_LoadDocument(FPDF_STRING file_path, FPDF_BYTESTRING password);
FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password);
FPDF_DWORD FPDF_GetLastError(void);
void FPDF_CloseDocument(FPDF_DOCUMENT document);
int FPDF_GetPageCount(FPDF_DOCUMENT document);

// `page_index` counts from 0.
FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void FPDF_ClosePage(FPDF_PAGE page);
// In points, after the page's rotation.
float FPDF_GetPageWidthF(FPDF_PAGE page);
float FPDF_GetPageHeightF(FPDF_PAGE page);

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
void FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
// The page's text length in UTF-16 units, or -1.
int FPDFText_CountChars(FPDF_TEXTPAGE text_page);
// Writes up to `count` units from `start_index` and a terminating 0 into
// `result` (room for count + 1 units); returns the units written, the 0
// included.
int FPDFText_GetText(FPDF_TEXTPAGE text_page, int start_index, int count, unsigned short* result);

// The page's top-level objects only: what a form object holds is not listed.
int FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index);
int FPDFPageObj_GetType(FPDF_PAGEOBJECT page_object);

// `alpha` nonzero gives BGRA, else BGRx; the buffer is owned by the bitmap.
FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha);
// `first_scan` NULL lets the bitmap own its buffer; `stride` 0 packs rows.
FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
void FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height, FPDF_DWORD color);
void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

// Draws the page scaled to size_x × size_y pixels with its top-left corner
// at (start_x, start_y); `rotate` counts quarter turns clockwise.
void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x, int size_y,
                           int rotate, int flags);

#ifdef __cplusplus
}
#endif
