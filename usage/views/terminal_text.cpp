/*
 * Passes output through the shared qav escaping. The lines variant keeps line ends and tabs as
 * they are.
 */
#include "usage/views/terminal_text.h"

#include "common/text.h"

namespace usage {

std::string ForTerminal(const std::string& text) {
    return qav::ForTerminal(text);
}

std::string LinesForTerminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    qav::AppendForTerminal(text, out, "\n\r\t");
    return out;
}

}  // namespace usage
