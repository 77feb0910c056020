// The owner of a POSIX file descriptor.
#pragma once

#include <unistd.h>

#include "platform/scoped_handle.h"

namespace platform {

struct FdTraits {
    using Handle = int;
    static Handle None() { return -1; }
    static void Close(Handle fd) { close(fd); }
};
using ScopedFd = ScopedHandle<FdTraits>;

}  // namespace platform
