/*
 * Opens a file on disk for reading, then reads it, seeks in it or hands it to the C runtime as a
 * stream; it can also look at a file's identity without reading it, give the file clock, and list
 * the other entries of a file's folder. ReadableFile keeps the raw Windows handle in an integer
 * field. Close releases it, or ToStream gives it to the C runtime, after which the object owns
 * nothing. FILETIME values become nanoseconds since 1970, so file times compare with
 * FileClockNowNs. Failures to open are sorted into missing, not regular and other errors.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/win/error_text_win.h"
#include "platform/win/scoped_win.h"

namespace platform {
namespace {

// 100-nanosecond ticks from 1601 to 1970.
constexpr int64_t kTicksTo1970 = 116444736000000000LL;

// Example: a FILETIME equal to kTicksTo1970 gives 0, and one tick later gives 100; times before
// 1970 come out negative.
int64_t Nanoseconds(const FILETIME& time) {
    const int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) |
                          static_cast<int64_t>(time.dwLowDateTime);
    return (ticks - kTicksTo1970) * 100;
}

// The volume serial and the file index together name the file itself. Windows keeps no separate
// change time, so changed_ns repeats the last write, and mode holds attribute bits.
FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    FileIdentity identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    identity.written_ns = Nanoseconds(info.ftLastWriteTime);
    identity.changed_ns = identity.written_ns;
    identity.mode = info.dwFileAttributes;
    return identity;
}

// Others may write, move or delete the file while it is read.
HANDLE OpenToRead(const std::string& path, DWORD flags) {
    return CreateFileA(path.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// A missing file and a missing folder on its path both count as kMissing.
FileResult Failed(DWORD code, const std::string& path, std::string* why) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        if (why != nullptr) {
            *why = ErrorText(code);
        }
        return FileResult::kMissing;
    }
    // A folder cannot be opened as a file; say what it is rather than "access denied".
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (why != nullptr) {
            *why = FileResultText(FileResult::kNotRegular, 0);
        }
        return FileResult::kNotRegular;
    }
    if (why != nullptr) {
        *why = ErrorText(code);
    }
    return FileResult::kError;
}

HANDLE Native(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

// The handle is reset to kNone, so a second Close does nothing.
void ReadableFile::Close() {
    if (handle_ != kNone) {
        CloseHandle(Native(handle_));
        handle_ = kNone;
    }
}

FileResult ReadableFile::Open(const std::string& path, std::string* why) {
    // Any file already open is closed first, so one object can be opened again on another path.
    Close();
    ScopedFileHandle file(OpenToRead(path, FILE_ATTRIBUTE_NORMAL));
    if (!file) {
        return Failed(GetLastError(), path, why);
    }
    // Only a file on disk: a pipe or a device (NUL, a console) is never read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        if (why != nullptr) {
            *why = FileResultText(FileResult::kNotRegular, 0);
        }
        return FileResult::kNotRegular;
    }
    if (!GetFileInformationByHandle(file.get(), &info)) {
        return Failed(GetLastError(), path, why);
    }
    identity_ = IdentityOf(info);
    // Only here does the object take the handle; on each earlier return the ScopedFileHandle
    // closes it.
    handle_ = reinterpret_cast<intptr_t>(file.release());
    return FileResult::kRead;
}

bool ReadableFile::Read(char* buffer, size_t size, size_t& got) {
    DWORD done = 0;
    // ReadFile takes a 32-bit count, so a request is cut to 1 GiB. got may be less than asked, and
    // true with got 0 means the end of the file.
    const DWORD most = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    const bool ok = ReadFile(Native(handle_), buffer, most, &done, nullptr) != 0;
    got = ok ? done : 0;
    return ok;
}

// The offset counts from the start of the file.
bool ReadableFile::Seek(uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(Native(handle_), to, nullptr, FILE_BEGIN) != 0;
}

qav::ScopedFile ReadableFile::ToStream() {
    // In text mode the C runtime turns "\r\n" into "\n" on reads through the stream.
    const int fd = _open_osfhandle(handle_, _O_RDONLY | _O_TEXT);
    if (fd < 0) {
        return qav::ScopedFile();
    }
    handle_ = kNone;  // the descriptor's now
    qav::ScopedFile stream(_fdopen(fd, "r"));
    if (!stream) {
        // Closing the descriptor also closes the Windows handle beneath it, so a failed _fdopen
        // leaves nothing open.
        _close(fd);
    }
    return stream;
}

int64_t FileClockNowNs() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return Nanoseconds(now);
}

FileResult LookAtFile(const std::string& path, FileIdentity& identity) {
    // Opened for nothing but its attributes: that never blocks, whatever stands there.
    ScopedFileHandle file(CreateFileA(path.c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.get(), &info)) {
        const DWORD code = GetLastError();
        // Other failures, such as denied access, are kError, with no text given.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileResult::kMissing
                                                                            : FileResult::kError;
    }
    identity = IdentityOf(info);
    return FileResult::kRead;
}

// Example: for "C:\data\seat.txt" the folder is "C:\data\" and own is "seat.txt"; a path without a
// slash lists the current folder. Names are appended to what the vector already holds, and false
// comes only when the folder cannot be listed.
bool ListSiblings(const std::string& path, std::vector<std::string>& siblings) {
    const size_t slash = path.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string own = slash == std::string::npos ? path : path.substr(slash + 1);
    WIN32_FIND_DATAA found{};
    const HANDLE listing = FindFirstFileA((folder + "*").c_str(), &found);
    if (listing == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        const std::string name = found.cFileName;
        // Names differ in case only on a case-blind file system: compared as such.
        if (name != "." && name != ".." && lstrcmpiA(name.c_str(), own.c_str()) != 0) {
            siblings.push_back(folder + name);
        }
    } while (FindNextFileA(listing, &found));
    FindClose(listing);
    return true;
}

}  // namespace platform
