/*
 * Makes text fit for a terminal: every C0 control byte and DEL becomes a hex escape, and each
 * other byte passes unchanged.
 */
#include "usage/terminal_text.h"

#include "common/text.h"

namespace usage {

std::string ForTerminal(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            qav::AppendHexEscape(c, out);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace usage
