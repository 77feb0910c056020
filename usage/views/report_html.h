// A report as one self-contained HTML page: styles and charts (inline SVG) in the page
// itself, no script and nothing fetched from anywhere.
#pragma once

#include <string>

#include "usage/views/report.h"

namespace usage {

std::string ReportHtml(const Report& report);

// Text made safe for HTML content and attribute values.
std::string HtmlText(const std::string& text);

}  // namespace usage
