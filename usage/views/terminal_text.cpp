#include "usage/views/terminal_text.h"

#include "common/text.h"

namespace usage {

std::string ForTerminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    qav::AppendEscaped(text, qav::IsControlByte, out);
    return out;
}

std::string LinesForTerminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    qav::AppendEscaped(
        text,
        [](unsigned char c) {
            return qav::IsControlByte(c) && c != '\n' && c != '\r' && c != '\t';
        },
        out);
    return out;
}

}  // namespace usage
