// The request head as `serve` reads it: complete, incomplete or refused with the status that
// says why, however the bytes arrive.
#include "usage/live/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case goes through ReadRequestHead with 100 and 4 as the limits. The field cases show 4
// counts fields: three fields read as complete, and five are refused with 431.
TEST(RequestHead, FormAndLimits) {
    // Five fields, "X-0: y\r\n" to "X-4: y\r\n", eight bytes each, so the first 24 bytes hold
    // exactly three whole fields.
    const std::string fields = [] {
        std::string text;
        for (int i = 0; i < 5; ++i) {
            text += "X-" + std::to_string(i) + ": y\r\n";
        }
        return text;
    }();
    // The path comes back without its query, so "/metrics?a=1" gives "/metrics".
    const struct {
        const char* what;
        std::string bytes;
        usage::HeadState state;
        int status;        // when refused
        const char* path;  // when complete
    } cases[] = {
        {"a GET with a query", "GET /metrics?a=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         usage::HeadState::kComplete, 0, "/metrics"},
        {"bare line feeds", "HEAD / HTTP/1.0\n\n", usage::HeadState::kComplete, 0, "/"},
        {"fields up to the limit", "GET / HTTP/1.1\r\n" + fields.substr(0, 24) + "\r\n",
         usage::HeadState::kComplete, 0, "/"},
        {"the request line only so far", "GET / HTTP/1.1\r\n", usage::HeadState::kIncomplete, 0,
         ""},
        {"half a request line", "GET /met", usage::HeadState::kIncomplete, 0, ""},
        {"one field too many", "GET / HTTP/1.1\r\n" + fields + "\r\n", usage::HeadState::kRefused,
         431, ""},
        {"fields past the bytes", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a'),
         usage::HeadState::kRefused, 431, ""},
        {"a target past the bytes", "GET /" + std::string(200, 'a'), usage::HeadState::kRefused,
         414, ""},
        {"junk past the bytes", std::string(200, 'a'), usage::HeadState::kRefused, 400, ""},
        {"an unknown method", "BREW / HTTP/1.1\r\n\r\n", usage::HeadState::kRefused, 400, ""},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", usage::HeadState::kRefused, 400, ""},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", usage::HeadState::kRefused, 400, ""},
        {"no version", "GET /\r\n\r\n", usage::HeadState::kRefused, 400, ""},
        {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", usage::HeadState::kRefused,
         400, ""},
        {"a field without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", usage::HeadState::kRefused,
         400, ""},
        {"a blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
         usage::HeadState::kRefused, 400, ""},
        {"a line feed inside a value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
         usage::HeadState::kRefused, 400, ""},
    };
    // The cases past the bytes run past 200 bytes against the 100 passed in. The status tells
    // where the head ran over: in the fields it is 431, in the target 414, and bytes that never
    // form a request line give 400.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh head for each case keeps one case's path from showing in the next.
        usage::RequestHead head;
        int status = 0;
        EXPECT_EQ(usage::ReadRequestHead(c.bytes, 100, 4, head, status), c.state);
        if (c.state == usage::HeadState::kRefused) {
            EXPECT_EQ(status, c.status);
        } else if (c.state == usage::HeadState::kComplete) {
            EXPECT_EQ(head.path, c.path);
        }
    }
}

// The end of the head is found whatever the pieces the bytes come in.
TEST(RequestHead, ItsEndIsFoundAcrossPieces) {
    for (const std::string whole : {"GET / HTTP/1.1\r\nA: b\r\n\r\n", "GET / HTTP/1.1\nA: b\n\n"}) {
        // Every piece size is tried, from one byte up to the whole head at once, so the blank line
        // that ends the head gets split in every way. With pieces of 1, for example, each byte of
        // the final line ends arrives in its own call.
        for (size_t step = 1; step <= whole.size(); ++step) {
            std::string received;
            size_t found = std::string::npos;
            for (size_t at = 0; at < whole.size() && found == std::string::npos; at += step) {
                // HeadEnd is told where the new bytes start, and it must still find an end whose
                // first line break came in an earlier piece.
                const size_t before = received.size();
                received += whole.substr(at, step);
                found = usage::HeadEnd(received, before);
            }
            // The value found is the offset just past the blank line, which here is the whole
            // text's size.
            EXPECT_EQ(found, whole.size()) << "in pieces of " << step;
        }
    }
    // A single line end after the last field is not an end; without the blank line no end is
    // found.
    EXPECT_EQ(usage::HeadEnd("GET / HTTP/1.1\r\nA: b\r\n", 0), std::string::npos);
}

}  // namespace
