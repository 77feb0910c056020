// Text from the log, the model file or a client, made safe for a person's terminal.
#pragma once

#include <string>

namespace usage {

// `text` with every control byte (below 0x20, 0x7F, and the C1 controls, raw or in UTF-8)
// written as \xHH, so that a model name or a host name cannot move the cursor, ring the bell
// or send the terminal a command (qav::ForTerminal, which every tool's output uses).
std::string ForTerminal(const std::string& text);

// The same for a text of several lines (CSV on a terminal): its line ends and tabs are kept.
std::string LinesForTerminal(const std::string& text);

}  // namespace usage
