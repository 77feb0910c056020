// The head of an HTTP/1.x request as `serve` reads it: the request line and the header
// fields, up to the blank line. Only what answering a GET or HEAD of a fixed route needs is
// taken from it (the method and the path); the rest is checked for form and count, and a body
// is never read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace usage {

struct RequestHead {
    std::string method;
    std::string path;   // the target up to its query, as sent (no decoding: routes are fixed)
    std::string query;  // after the '?', as sent
};

enum class HeadState {
    kIncomplete,  // more bytes may complete it
    kComplete,    // `head` is set; an answer of 200 or whatever the routes say follows
    kRefused,     // `status` says why: 400, 414, 431
};

// Looks at the bytes received so far. `most_bytes` bounds the head (request line and
// fields) and `most_fields` the number of fields; a head not done within `most_bytes` is
// refused, so that a reader never keeps more than that.
HeadState ReadRequestHead(std::string_view received, size_t most_bytes, size_t most_fields,
                          RequestHead& head, int& status);

// Where the head ends (just past its blank line) in `received`, looking only at what came
// after byte `from`; npos while it has not ended. Each byte is looked at about once however
// the head arrives, so a slow sender costs no more than a fast one.
size_t HeadEnd(std::string_view received, size_t from);

// "OK", "Not Found" and the like; "" for a status this front never sends.
const char* ReasonPhrase(int status);

}  // namespace usage
