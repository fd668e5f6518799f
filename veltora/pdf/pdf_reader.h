#pragma once
// The PDF reader module's interface (veltora-pdf.so, built into the engine).

// The module's file name.
#define VELTORA_PDF_MODULE "veltora-pdf.so"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  VELTORA_PDF_OK = 0,
  VELTORA_PDF_UNREADABLE = 1,  // not a PDF, or damaged, or missing
  VELTORA_PDF_LOCKED = 2,      // protected by a password
  VELTORA_PDF_FAILED = 3,      // the reader itself failed (memory)
};

// The pages' texts in order, each without its closing form feed and line break, joined by
// "\n", into *text (malloc'd, the caller frees it) on VELTORA_PDF_OK; *text is null
// otherwise.
int veltora_pdf_text(const char* path, char** text);

#ifdef __cplusplus
}
#endif
