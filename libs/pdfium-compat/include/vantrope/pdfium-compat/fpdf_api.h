/* The PDFium entry points that the page engine binds, declared from their public
 * documentation. Our own libpdfium.so implements them; the page engine resolves them by name
 * from whichever libpdfium.so it finds, ours or a real PDFium build. */
#ifndef VANTROPE_PDFIUM_COMPAT_FPDF_API_H
#define VANTROPE_PDFIUM_COMPAT_FPDF_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Gives C callers a PDF library through opaque handles: a document is opened from memory, pages
// are loaded from it, and a page is either drawn into a bitmap or turned into a text page that can
// be searched. C linkage keeps the function names unmangled, which lookup by name depends on. A
// search handle points to its text page, so close the search first. Initialise the library before
// opening a document, since each document's MuPDF context is cloned from the library's.
typedef struct FpdfDocument* FPDF_DOCUMENT;
typedef struct FpdfPage* FPDF_PAGE;
typedef struct FpdfBitmap* FPDF_BITMAP;
typedef struct FpdfTextPage* FPDF_TEXTPAGE;
typedef struct FpdfSearch* FPDF_SCHHANDLE;
typedef struct FpdfForm* FPDF_FORMHANDLE;

typedef int FPDF_BOOL;
typedef unsigned int FPDF_DWORD;
typedef const char* FPDF_BYTESTRING;
typedef unsigned short FPDF_WCHAR;
typedef const FPDF_WCHAR* FPDF_WIDESTRING;

/* FPDF_GetLastError */
#define FPDF_ERR_SUCCESS 0
#define FPDF_ERR_UNKNOWN 1
// Our loader reports this for a negative size, or for a null buffer with a nonzero size.
#define FPDF_ERR_FILE 2
#define FPDF_ERR_FORMAT 3
// Covers a missing password as well as a wrong one.
#define FPDF_ERR_PASSWORD 4
// Our loader picks this over FPDF_ERR_FORMAT when MuPDF's error message contains the word encrypt.
#define FPDF_ERR_SECURITY 5
// Our library sets this when drawing fails, since the render calls return nothing.
#define FPDF_ERR_PAGE 6

/* Bitmap formats */
#define FPDFBitmap_Unknown 0
#define FPDFBitmap_Gray 1
#define FPDFBitmap_BGR 2
#define FPDFBitmap_BGRx 3
#define FPDFBitmap_BGRA 4

/* Render flags */
#define FPDF_ANNOT 0x01
#define FPDF_LCD_TEXT 0x02
#define FPDF_NO_NATIVETEXT 0x04
#define FPDF_GRAYSCALE 0x08
#define FPDF_REVERSE_BYTE_ORDER 0x10
#define FPDF_RENDER_NO_SMOOTHTEXT 0x1000
#define FPDF_RENDER_NO_SMOOTHIMAGE 0x2000
#define FPDF_RENDER_NO_SMOOTHPATH 0x4000

/* Text search flags */
#define FPDF_MATCHCASE 0x00000001
#define FPDF_MATCHWHOLEWORD 0x00000002
#define FPDF_CONSECUTIVE 0x00000004

/* FPDF_GetFormType */
#define FORMTYPE_NONE 0
#define FORMTYPE_ACRO_FORM 1
#define FORMTYPE_XFA_FULL 2
// Our library reports this when the form has an XFA entry but the catalog's NeedsRendering is not
// true.
#define FORMTYPE_XFA_FOREGROUND 3

typedef struct FPDF_LIBRARY_CONFIG_ {
  int version;
  const char** m_pUserFontPaths;
  void* m_pIsolate;
  unsigned int m_v8EmbedderSlot;
  void* m_pPlatform;
  int m_RendererType;
} FPDF_LIBRARY_CONFIG;

/* The form-fill information: a version number followed by the application's callbacks. The page
 * engine supplies none of them, so they are kept as one zeroed block large enough for every
 * version of the structure. */
typedef struct FPDF_FORMFILLINFO_ {
  // Must be 1 or 2; our library returns a null form handle otherwise.
  int version;
  void* callbacks[64];
} FPDF_FORMFILLINFO;

void FPDF_InitLibrary(void);
void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG* config);
void FPDF_DestroyLibrary(void);
unsigned long FPDF_GetLastError(void);

FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data_buf, int size, FPDF_BYTESTRING password);
// MuPDF reads the buffer in place, so it must stay valid and unchanged until the document and
// everything opened from it are closed.
FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data_buf, size_t size, FPDF_BYTESTRING password);
void FPDF_CloseDocument(FPDF_DOCUMENT document);
int FPDF_GetPageCount(FPDF_DOCUMENT document);
int FPDF_GetFormType(FPDF_DOCUMENT document);

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int page_index);
void FPDF_ClosePage(FPDF_PAGE page);
float FPDF_GetPageWidthF(FPDF_PAGE page);
float FPDF_GetPageHeightF(FPDF_PAGE page);
double FPDF_GetPageWidth(FPDF_PAGE page);
double FPDF_GetPageHeight(FPDF_PAGE page);
// The page's /Rotate in quarter turns clockwise: 0 to 3.
int FPDFPage_GetRotation(FPDF_PAGE page);

// While the form handle is open, our FPDF_RenderPageBitmap leaves out the widgets and FPDF_FFLDraw
// has to draw them.
FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document,
                                                FPDF_FORMFILLINFO* form_info);
void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE form);
void FPDF_FFLDraw(FPDF_FORMHANDLE form, FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x,
                  int start_y, int size_x, int size_y, int rotate, int flags);

FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha);
// The stride is in bytes, and our library ignores it when first_scan is null. A buffer passed in
// stays the caller's to free, after the bitmap is destroyed.
FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first_scan, int stride);
FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                              FPDF_DWORD color);
// The rotate argument adds clockwise quarter turns to the page's own rotation.
void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int start_x, int start_y, int size_x,
                           int size_y, int rotate, int flags);
int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
void FPDFText_ClosePage(FPDF_TEXTPAGE text_page);
int FPDFText_CountChars(FPDF_TEXTPAGE text_page);
unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE text_page, int index);
FPDF_SCHHANDLE FPDFText_FindStart(FPDF_TEXTPAGE text_page, FPDF_WIDESTRING findwhat,
                                  unsigned long flags, int start_index);
FPDF_BOOL FPDFText_FindNext(FPDF_SCHHANDLE handle);
FPDF_BOOL FPDFText_FindPrev(FPDF_SCHHANDLE handle);
int FPDFText_GetSchResultIndex(FPDF_SCHHANDLE handle);
int FPDFText_GetSchCount(FPDF_SCHHANDLE handle);
void FPDFText_FindClose(FPDF_SCHHANDLE handle);
// Call this before FPDFText_GetRect, which reads the rectangles stored by the last count.
int FPDFText_CountRects(FPDF_TEXTPAGE text_page, int start_index, int count);
FPDF_BOOL FPDFText_GetRect(FPDF_TEXTPAGE text_page, int rect_index, double* left, double* top,
                           double* right, double* bottom);

#ifdef __cplusplus
}
#endif

#endif
