#pragma once
// Small PDF files written on the fly (CVs for the tests and benchmarks).
#include <string>
#include <vector>

namespace veltora::testing {

// One line of text per page; an empty string gives a page without text. Page texts are PDF
// string literals in WinAnsi (octal escapes for accented letters, "\(" for parentheses).
std::string make_pdf(const std::vector<std::string>& pages);

}  // namespace veltora::testing
