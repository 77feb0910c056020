// The console on Linux: standard output, and the message box on standard error (nothing
// waits for a user).
#include <unistd.h>

#include <cstdio>

#include "common/immortal.h"
#include "platform/console.h"

namespace platform {
namespace {

class PosixConsole : public Console {
  public:
    void Print(const std::string& text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    void ShowMessageBox(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
};

}  // namespace

Console& RealConsole() {
    static qav::Immortal<PosixConsole> console;
    return *console;
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace platform
