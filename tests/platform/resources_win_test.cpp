// The resources of the Windows programs, read back the way Windows reads them: the event
// message table through FormatMessage, the version details through the version API.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The built programs, as Windows paths (passed in by the build).
const char* const kPrograms[] = {QAV_QAVLINSERVER_EXE, QAV_QAVENV_EXE, QAV_QAVCLIENT_EXE};

std::string FormatEventText(HMODULE module, const std::string& text) {
    const char* strings[] = {text.c_str()};
    char* formatted = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                           FORMAT_MESSAGE_ARGUMENT_ARRAY,
                       module, 0, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       reinterpret_cast<char*>(&formatted), 0,
                       reinterpret_cast<va_list*>(const_cast<char**>(strings)));
    const std::string result = length == 0 ? "(no message)" : std::string(formatted, length);
    LocalFree(formatted);
    return result;
}

// Event identifier 0 shows the event's one string exactly: no frame, no added line break,
// and the string's own %-signs and line feeds left alone.
TEST(WindowsResources, EventMessageShowsTheStringAsItIs) {
    const HMODULE server = LoadLibraryExA(QAV_QAVLINSERVER_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(server, nullptr) << QAV_QAVLINSERVER_EXE << " error " << GetLastError();
    for (const std::string text :
         {"QavlinServer installed.\n", "\nQavlinServer running.\n", "50% %1 %s done",
          "The activity log C:\\logs\\a.log cannot be written (Access is denied): entries are "
          "lost until it can be written again.\n"}) {
        EXPECT_EQ(FormatEventText(server, text), text);
    }
    FreeLibrary(server);
}

std::string VersionString(const std::vector<char>& data, const char* name) {
    char* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ||
        length == 0) {
        return "(missing)";
    }
    return std::string(value, length - 1);
}

TEST(WindowsResources, EveryProgramCarriesItsVersionDetails) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeA(program, &ignored);
        ASSERT_GT(size, 0u);
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoA(program, 0, size, data.data()));
        EXPECT_EQ(VersionString(data, "ProductName"), "Qavlin Server");
        EXPECT_EQ(VersionString(data, "CompanyName"), "Qavlin Server Team");
        EXPECT_EQ(VersionString(data, "FileVersion"), QAV_VERSION);
        EXPECT_EQ(VersionString(data, "ProductVersion"), QAV_VERSION);
        EXPECT_EQ(VersionString(data, "LegalCopyright").find("Copyright (C) 2026"), 0u);
        EXPECT_NE(VersionString(data, "FileDescription").find("Qavlin Server"), std::string::npos);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
        const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                    std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                    std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                                    std::to_string(LOWORD(fixed->dwFileVersionLS));
        EXPECT_EQ(numbers, QAV_VERSION);
    }
}

}  // namespace
