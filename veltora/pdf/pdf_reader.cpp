// The engine's PDF reader, a module of its own beside the program: poppler and the twenty
// libraries it brings (fonts, images, colour, signatures) are loaded only when a CV is read.
// A C interface, so that no exception or library type crosses into the engine.
#include "veltora/pdf/pdf_reader.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

extern "C" int veltora_pdf_text(const char* path, char** text) {
  *text = nullptr;
  try {
    // poppler writes its own complaints to standard error unless told otherwise.
    static std::once_flag silenced;
    std::call_once(silenced, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
    if (!doc) return VELTORA_PDF_UNREADABLE;
    if (doc->is_locked()) return VELTORA_PDF_LOCKED;
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::string page_text;
      if (std::unique_ptr<poppler::page> page(doc->create_page(i)); page) {
        poppler::byte_array bytes = page->text().to_utf8();
        page_text.assign(bytes.begin(), bytes.end());
      }
      // poppler ends each page with a form feed after the last line's break: not page text.
      if (!page_text.empty() && page_text.back() == '\f') page_text.pop_back();
      if (!page_text.empty() && page_text.back() == '\n') page_text.pop_back();
      if (i > 0) out.push_back('\n');
      out += page_text;
    }
    char* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (!copy) return VELTORA_PDF_FAILED;
    std::memcpy(copy, out.c_str(), out.size() + 1);
    *text = copy;
    return VELTORA_PDF_OK;
  } catch (...) {
    return VELTORA_PDF_FAILED;
  }
}
