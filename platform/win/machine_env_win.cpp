/*
 * Reads, writes and deletes named values in the machine-wide Environment key of the registry. Each
 * call opens the key for the one access it needs and closes it on return.
 */
#include <windows.h>

#include <string>

#include "platform/machine_env.h"
#include "platform/win/error_text_win.h"
#include "platform/win/scoped_win.h"

namespace platform {
namespace {

const char kEnvironmentKey[] = "System\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The Environment key opened for one access; no key when it cannot be opened.
ScopedRegistryKey OpenEnvironment(REGSAM access) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, access, &key) != ERROR_SUCCESS) {
        return ScopedRegistryKey();
    }
    return ScopedRegistryKey(key);
}

}  // namespace

std::string MachineEnvTableName() {
    return std::string("HKEY_LOCAL_MACHINE\\") + kEnvironmentKey;
}

// trouble is emptied on a successful open and gets the error text when the key cannot be opened; a
// failed value query leaves it empty, and size is set only on success.
bool QueryMachineEnv(const std::string& name, char* buffer, uint32_t capacity, uint32_t& size,
                     std::string* trouble) {
    HKEY opened = nullptr;
    const LONG status =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_QUERY_VALUE, &opened);
    if (trouble != nullptr) {
        *trouble = status == ERROR_SUCCESS ? "" : ErrorText(static_cast<DWORD>(status));
    }
    if (status != ERROR_SUCCESS) {
        return false;
    }
    const ScopedRegistryKey key(opened);
    // The capacity in bytes goes in and the stored length comes out. A value larger than the
    // capacity fails rather than being cut, and a string written by WriteMachineEnv counts its
    // closing null.
    DWORD length = capacity;
    if (RegQueryValueExA(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                         &length) != ERROR_SUCCESS) {
        return false;
    }
    size = length;
    return true;
}

bool WriteMachineEnv(const std::string& name, const std::string& text) {
    HKEY created = nullptr;
    char no_class[] = "";
    // The volatile option matters only when the key does not exist yet; an existing key is opened
    // as it is.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, no_class, REG_OPTION_VOLATILE,
                        KEY_WRITE, nullptr, &created, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const ScopedRegistryKey key(created);
    // Stored as a plain string, not an expandable one, with the closing null counted in the size.
    return RegSetValueExA(key.get(), name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool DeleteMachineEnv(const std::string& name) {
    const ScopedRegistryKey key = OpenEnvironment(KEY_WRITE);
    // False both when the key cannot be opened and when the value is missing.
    return key && RegDeleteValueA(key.get(), name.c_str()) == ERROR_SUCCESS;
}

}  // namespace platform
