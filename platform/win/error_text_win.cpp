/*
 * Turns a Windows error code into the system's message, trimmed of trailing line ends, spaces and
 * dots, or into "error N" when the system has no text.
 */
#include "platform/win/error_text_win.h"

namespace platform {

std::string ErrorText(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    return length > 0 ? std::string(text, length) : "error " + std::to_string(code);
}

}  // namespace platform
