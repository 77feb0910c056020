// The administrator's console: text written out at once, and a message box. Reached only
// through TheConsole(), so tests can put a fake in its place.
#pragma once

#include <string>

namespace platform {

class Console {
  public:
    virtual ~Console() = default;

    virtual void Print(const std::string& text) = 0;
    // A modal box with one OK button; returns when the user closed it.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption) = 0;
};

Console& TheConsole();

// Whether the process's standard output is a terminal (a console on Windows), where control
// bytes of a text would be taken as the terminal's commands.
bool StandardOutputIsTerminal();
// Puts `console` in place of the one in use and returns that one; null restores the real one.
Console* UseConsole(Console* console);

}  // namespace platform
