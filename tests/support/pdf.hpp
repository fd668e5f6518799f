#pragma once
// Small valid PDF files written by the tests themselves.
#include <cstddef>
#include <string>
#include <vector>

namespace veltora::testing {

// One page per text; "\n" starts a new line on the page (ASCII text, Helvetica). `padding`
// bytes of comment are added after the header, to reach a given file size.
std::string make_pdf(const std::vector<std::string>& pages, std::size_t padding = 0);

// The size make_pdf gives for these pages without padding.
std::size_t pdf_size(const std::vector<std::string>& pages);

}  // namespace veltora::testing
