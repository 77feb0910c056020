#include "usage/live/http_request.h"

namespace usage {
namespace {

// The methods of HTTP/1.1; another word is a request of no known meaning.
bool KnownMethod(std::string_view method) {
    for (const char* known :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
        if (method == known) {
            return true;
        }
    }
    return false;
}

// A field name's characters (a token of RFC 9110).
bool TokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A line without its end: CRLF, or a bare LF as lenient readers take it.
std::string_view Line(std::string_view text, size_t begin, size_t end) {
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// "GET /metrics?x=1 HTTP/1.1": false when it is not of that form.
bool ReadRequestLine(std::string_view line, RequestHead& head) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    // Only the origin form ("/path"): this front serves its own routes, never a proxy's.
    if (!KnownMethod(method) || target.empty() || target[0] != '/' ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return false;
    }
    for (const char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    head.method.assign(method);
    const size_t question = target.find('?');
    head.path.assign(target.substr(0, question));
    head.query.assign(question == std::string_view::npos ? std::string_view()
                                                         : target.substr(question + 1));
    return true;
}

bool ValidField(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return false;  // also a folded line, which begins with a blank
    }
    for (size_t i = 0; i < colon; ++i) {
        if (!TokenChar(line[i])) {
            return false;
        }
    }
    for (const char c : line.substr(colon + 1)) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

HeadState ReadRequestHead(std::string_view received, size_t most_bytes, size_t most_fields,
                          RequestHead& head, int& status) {
    const std::string_view within = received.substr(0, most_bytes);
    const size_t line_end = within.find('\n');
    if (line_end == std::string_view::npos) {
        if (received.size() < most_bytes) {
            return HeadState::kIncomplete;
        }
        // A request line longer than the head may be: a target past all measure, or junk.
        status = within.find(' ') != std::string_view::npos &&
                         KnownMethod(within.substr(0, within.find(' ')))
                     ? 414
                     : 400;
        return HeadState::kRefused;
    }
    if (!ReadRequestLine(Line(within, 0, line_end), head)) {
        status = 400;
        return HeadState::kRefused;
    }
    size_t fields = 0;
    for (size_t begin = line_end + 1;;) {
        const size_t end = within.find('\n', begin);
        if (end == std::string_view::npos) {
            if (received.size() < most_bytes) {
                return HeadState::kIncomplete;
            }
            status = 431;
            return HeadState::kRefused;
        }
        const std::string_view line = Line(within, begin, end);
        if (line.empty()) {
            return HeadState::kComplete;
        }
        if (!ValidField(line)) {
            status = 400;
            return HeadState::kRefused;
        }
        if (++fields > most_fields) {
            status = 431;
            return HeadState::kRefused;
        }
        begin = end + 1;
    }
}

size_t HeadEnd(std::string_view received, size_t from) {
    // The blank line is "\n\n" or "\n\r\n": its first line feed may be up to 2 bytes back.
    for (size_t at = received.find('\n', from > 2 ? from - 2 : 0); at != std::string_view::npos;
         at = received.find('\n', at + 1)) {
        if (at + 1 < received.size() && received[at + 1] == '\n') {
            return at + 2;
        }
        if (at + 2 < received.size() && received[at + 1] == '\r' && received[at + 2] == '\n') {
            return at + 3;
        }
    }
    return std::string_view::npos;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

}  // namespace usage
