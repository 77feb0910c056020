// Windows error codes as people read them.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The system's text for `code`, without its closing dot and line end; "error N" when the
// system has none.
std::string ErrorText(DWORD code);

}  // namespace platform
