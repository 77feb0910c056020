// The two scans of the model file. Both rewind the file first, so SERVER and INCREMENT lines
// may stand in any order.
#include <cstring>

#include "common/text.h"
#include "store/read_license.h"

int ReadLine(FILE* file, char* buffer) {
    buffer[0] = '\0';
    if (file == nullptr) {
        return -1;
    }
    size_t length = 0;
    bool any = false;  // a character of this line was read, stored or not
    int c;
    while ((c = getc(file)) != EOF && c != '\n') {
        any = true;
        if (length < kLineBufferSize - 1) {
            buffer[length++] = static_cast<char>(c);
        }
    }
    buffer[length] = '\0';
    if (c == '\n' || any) {
        return 0;
    }
    return ferror(file) ? -1 : 1;
}

namespace {

// The line's text up to its first zero byte, trimmed; empty for a comment.
std::string ContentOf(const char* buffer) {
    std::string line = qav::Trim(buffer);
    if (!line.empty() && line[0] == '!') {
        line.clear();
    }
    return line;
}

// True when a field marker (a word of letters followed directly by "=") starts at `pos`.
bool FieldMarkerAt(const std::string& line, size_t pos) {
    size_t end = pos;
    while (end < line.size() && qav::IsAsciiLetter(line[end])) {
        ++end;
    }
    return end > pos && end < line.size() && line[end] == '=';
}

// The value after the first `marker`: up to the white space in front of the next field
// marker, or to the end of the line. npos-safe: false when the marker is absent.
bool FieldValue(const std::string& line, const char* marker, std::string& value) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) {
        return false;
    }
    const size_t begin = at + std::strlen(marker);
    size_t end = begin;
    while (end < line.size() && !(qav::IsSpace(line[end]) && FieldMarkerAt(line, end + 1))) {
        ++end;
    }
    value = qav::Trim(line.substr(begin, end - begin));
    return true;
}

}  // namespace

int CReadLicense::ReadServer(FILE* file) {
    if (file == nullptr) {
        return -1;
    }
    rewind(file);
    char buffer[kLineBufferSize];
    for (;;) {
        const int status = ReadLine(file, buffer);
        if (status != 0) {
            return status;
        }
        const std::string line = qav::ToUpperAscii(ContentOf(buffer));
        const size_t server = line.find("SERVER");
        const size_t any = line.find("ANY");
        if (server == std::string::npos || any == std::string::npos || any <= server) {
            continue;
        }
        const size_t host_begin = server + 6;
        m_strServer = qav::Trim(line.substr(host_begin, any > host_begin ? any - host_begin : 0));
        const std::string port = qav::Trim(line.substr(any + 3));
        if (port.empty()) {
            return -1;
        }
        m_nPort = qav::ParseInt32(port);
        return 0;
    }
}

void CReadLicense::ReadModels(FILE* file) {
    if (file == nullptr) {
        return;
    }
    rewind(file);
    char buffer[kLineBufferSize];
    while (ReadLine(file, buffer) == 0) {
        const std::string content = ContentOf(buffer);
        if (content.size() < 10) {
            continue;
        }
        const std::string line = qav::ToUpperAscii(content);
        if (line.compare(0, 9, "INCREMENT") != 0) {
            continue;
        }
        _Model model;
        model.strTag = "INCREMENT";
        // A line that names no model cannot be told apart from others; it adds nothing.
        if (!FieldValue(line, "MODEL=", model.strName) || FindModel(model.strName) >= 0) {
            continue;
        }
        const size_t ck = line.find("CK=");
        if (ck != std::string::npos) {
            model.nSeatCount = static_cast<uint32_t>(qav::ParseInt32(line.substr(ck + 3)));
        }
        model.nAvailable = model.nSeatCount;
        AddModel(model);
    }
}
