// Request lines read back from a log that comes in pieces: whatever the split, the same
// requests in the same order; a line longer than any request is none; the reader stops when
// asked.
#include "server/logged_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_layout.h"

namespace {

using qav::layout::RequestLine;

// Gives the reader `text` in two pieces cut at `split`, then calls End, and returns each request
// as "address command name ok|no". A `stop_after` of 0 never asks it to stop.
std::vector<std::string> Read(const std::string& text, size_t split, size_t stop_after = 0) {
    std::vector<std::string> seen;
    logged::RequestLines lines([&](const qav::layout::LoggedRequest& request) {
        seen.push_back(std::string(request.address) + " " + request.command + " " +
                       std::string(request.logged_name) + (request.success ? " ok" : " no"));
        // Returning false asks the reader to stop: with `stop_after` 2, the second request returns
        // false.
        return stop_after == 0 || seen.size() < stop_after;
    });
    // The second piece is given only when the first Piece call returns true.
    if (lines.Piece(text.data(), split)) {
        lines.Piece(text.data() + split, text.size() - split);
    }
    lines.End();
    return seen;
}

TEST(LoggedRequests, EverySplitReadsTheSameRequests) {
    const std::string text = "a start-up line\n" + RequestLine("10.0.0.1", '+', "CAM", true) +
                             "\r\n\n" + RequestLine("10.0.0.2", '-', "CAE", false) + "\n" +
                             RequestLine("10.0.0.3", '+', "CAD", true);  // no line end
    const std::vector<std::string> expected = {"10.0.0.1 + CAM ok", "10.0.0.2 - CAE no",
                                               "10.0.0.3 + CAD ok"};
    // Cuts run from 0 through text.size(), so an empty first or empty second piece is covered too.
    for (size_t split = 0; split <= text.size(); ++split) {
        EXPECT_EQ(Read(text, split), expected) << "split at " << split;
    }
}

TEST(LoggedRequests, ALineLongerThanAnyRequestIsNone) {
    const std::string request = RequestLine("10.0.0.1", '+', "CAM", true);
    // The 20000 'x' bytes and the first request share one overlong line, so only the second
    // request is read.
    const std::string text = std::string(20000, 'x') + request + "\n" + request + "\n";
    for (const size_t split : {size_t{0}, size_t{9000}, size_t{20000}, text.size()}) {
        EXPECT_EQ(Read(text, split), std::vector<std::string>{"10.0.0.1 + CAM ok"})
            << "split at " << split;
    }
}

TEST(LoggedRequests, TheReaderStopsWhenAsked) {
    const std::string take = RequestLine("10.0.0.1", '+', "CAM", true) + "\n";
    EXPECT_EQ(Read(take + take + take, 0, 1).size(), 1u);
    // A cut at take.size() + 3 falls inside the second line.
    EXPECT_EQ(Read(take + take + take, take.size() + 3, 2).size(), 2u);
}

}  // namespace
