// The installer's checks of what it is told to point the service at, run before anything is
// installed: a model file or a seat policy that cannot be read, or a pool setting that cannot
// be used, would give a "successful" install whose service serves nobody. Each check fails
// the install with a message that names the path or setting and says what is wrong with it.
//
// Built into a DLL that the package carries in its Binary table (see ../CMakeLists.txt).
#include <windows.h>
// The installer's headers need windows.h first.
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "pool/pool_setting.h"

namespace {

std::wstring Property(MSIHANDLE install, const wchar_t* name) {
    wchar_t none[1] = L"";
    DWORD size = 0;
    if (MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) {
        return std::wstring();  // empty, or no such property
    }
    std::wstring value(++size, L'\0');
    if (MsiGetPropertyW(install, name, &value[0], &size) != ERROR_SUCCESS) {
        return std::wstring();
    }
    value.resize(size);
    return value;
}

std::wstring ErrorText(const wchar_t* what, DWORD code) {
    return std::wstring(what) + L" (Windows error " + std::to_wstring(code) + L")";
}

// Why `path` is no file this installer can read, or empty when it is one.
std::wstring Trouble(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return L"there is no such file";
        }
        return ErrorText(L"it cannot be reached", code);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return L"it is a folder, not a file";
    }
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return ErrorText(L"it cannot be opened for reading", GetLastError());
    }
    CloseHandle(file);
    return std::wstring();
}

// Checks the file the property names, when it names one. The path goes into the message
// as a record field, never into its template, so brackets in it are shown as they are.
void ShowError(MSIHANDLE install, const std::wstring& text, const std::wstring& field1,
               const std::wstring& field2) {
    const MSIHANDLE record = MsiCreateRecord(2);
    MsiRecordSetStringW(record, 0, text.c_str());
    MsiRecordSetStringW(record, 1, field1.c_str());
    MsiRecordSetStringW(record, 2, field2.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), record);
    MsiCloseHandle(record);
}

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

UINT CheckFile(MSIHANDLE install, const wchar_t* property, const wchar_t* what) {
    const std::wstring path = Property(install, property);
    if (path.empty()) {
        return ERROR_SUCCESS;
    }
    const std::wstring trouble = Trouble(path);
    if (trouble.empty()) {
        return ERROR_SUCCESS;
    }
    const std::wstring text = std::wstring(what) + L" [1] cannot be read: [2]. Give " + property +
                              L" the full path of a file this computer can read.";
    ShowError(install, text, path, trouble);
    return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckModelFile(MSIHANDLE install) {
    return CheckFile(install, L"MODELFILE", L"The model file");
}

extern "C" __declspec(dllexport) UINT __stdcall CheckPolicyFile(MSIHANDLE install) {
    return CheckFile(install, L"POLICYFILE", L"The seat policy file");
}

extern "C" __declspec(dllexport) UINT __stdcall CheckPoolSetting(MSIHANDLE install) {
    const std::wstring setting = Property(install, L"POOL");
    if (setting.empty()) {
        return ERROR_SUCCESS;
    }
    // The setting's form is ASCII; any other character is refused by the check as it is.
    std::string narrow;
    for (const wchar_t c : setting) {
        narrow += c < 128 ? static_cast<char>(c) : '?';
    }
    pool::PoolSetting parsed;
    std::string why;
    if (pool::ParsePoolSetting(narrow, parsed, why) == 0) {
        return ERROR_SUCCESS;
    }
    ShowError(install,
              L"The seat pool setting [1] cannot be used: [2]. Give POOL the form "
              L"NAME@http://HOST:PORT,http://HOST:PORT,... (docs\\pool.md).",
              setting, Wide(why));
    return ERROR_INSTALL_FAILURE;
}
