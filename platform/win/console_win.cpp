// The console on Windows: standard output, and a real message box.
#include <windows.h>

#include <cstdio>

#include "common/immortal.h"
#include "platform/console.h"

namespace platform {
namespace {

// Each print is flushed at once, so the text shows even when standard output is a pipe or a file.
class WindowsConsole : public Console {
  public:
    void Print(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void ShowMessageBox(const std::string& text, const std::string& caption) override {
        // No owner window; the call blocks the calling thread until the box is dismissed.
        MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
    }
};

}  // namespace

Console& RealConsole() {
    static qav::Immortal<WindowsConsole> console;
    return *console;
}

bool StandardOutputIsTerminal() {
    // A console gives FILE_TYPE_CHAR, as do other character devices such as NUL; a pipe or a
    // redirected file does not.
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

}  // namespace platform
