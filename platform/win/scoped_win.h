// Owners of the Windows handles that the Windows side of the platform opens for one use.
#pragma once

#include <windows.h>

#include "platform/scoped_handle.h"

namespace platform {

struct RegistryKeyTraits {
    using Handle = HKEY;
    static Handle None() { return nullptr; }
    static void Close(Handle key) { RegCloseKey(key); }
};
using ScopedRegistryKey = ScopedHandle<RegistryKeyTraits>;

struct FileHandleTraits {
    using Handle = HANDLE;
    static Handle None() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle file) { CloseHandle(file); }
};
using ScopedFileHandle = ScopedHandle<FileHandleTraits>;

struct EventSourceTraits {
    using Handle = HANDLE;
    static Handle None() { return nullptr; }
    static void Close(Handle source) { DeregisterEventSource(source); }
};
using ScopedEventSource = ScopedHandle<EventSourceTraits>;

}  // namespace platform
