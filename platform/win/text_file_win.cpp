#include <windows.h>

#include <string>

#include "platform/text_file.h"
#include "platform/win/error_text_win.h"
#include "platform/win/scoped_win.h"

namespace platform {
namespace {

// Text mode's line ends: "\n" is stored as "\r\n".
std::string WindowsLines(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

}  // namespace

void PrepareEntryWrites() {
    // A file that cannot grow fails the write here; nothing ends the process.
}

bool WriteTextEntry(const std::string& path, const std::string& text, EntryMode mode,
                    std::string& error) {
    // Others may read the file, and move or delete it between entries.
    ScopedFileHandle owned(CreateFileA(
        path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, mode == EntryMode::kReplace ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
        nullptr));
    if (!owned) {
        error = ErrorText(GetLastError());
        return false;
    }
    const HANDLE file = owned.get();
    // Only a file on disk is a log: a pipe or a device (NUL, a console) keeps nothing.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = "not a regular file";
        return false;
    }
    const std::string bytes = WindowsLines(text);
    LARGE_INTEGER before{};
    LARGE_INTEGER zero{};
    DWORD failure = 0;
    if (!SetFilePointerEx(file, zero, &before, FILE_END)) {
        failure = GetLastError();
    }
    size_t done = 0;
    while (failure == 0 && done < bytes.size()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() - done);
        if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr)) {
            failure = GetLastError();
        } else if (put == 0) {
            failure = ERROR_DISK_FULL;
        }
        done += put;
    }
    if (failure != 0 && done > 0) {
        // No part of an entry may stay behind.
        SetFilePointerEx(file, before, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
    }
    // Closed here rather than by the owner: a failing close may mean lost data.
    if (!CloseHandle(owned.release()) && failure == 0) {
        failure = GetLastError();
    }
    if (failure != 0) {
        error = ErrorText(failure);
        return false;
    }
    return true;
}

bool KeepPreviousFile(const std::string& path, int count, std::string& error) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (count <= 0 || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return true;
    }
    const auto kept = [&path](int k) { return path + "." + std::to_string(k); };
    for (int k = count; k >= 1; --k) {
        const std::string from = k == 1 ? path : kept(k - 1);
        if (!MoveFileExA(from.c_str(), kept(k).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            const DWORD failure = GetLastError();
            if (failure != ERROR_FILE_NOT_FOUND && failure != ERROR_PATH_NOT_FOUND) {
                error = from + " cannot become " + kept(k) + ": " + ErrorText(failure);
                return false;
            }
        }
    }
    return true;
}

}  // namespace platform
