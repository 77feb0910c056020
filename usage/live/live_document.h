// The document the live page draws from (`/api/live`): the service, the notes, and one page of
// the models and one of the holders, each searched by the text the viewer typed. An office of
// thousands of models and holders costs a refresh only what is on the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "usage/live/live_follower.h"

namespace usage {

constexpr size_t kLivePageRows = 50;

struct LiveQuery {
    size_t models_page = 0;  // from 0
    size_t holders_page = 0;
    std::string models_find;   // part of a model's name as shown, "" for all
    std::string holders_find;  // part of an address or of a model's name it holds
};

// Reads "mpage=2&mfind=CA&hpage=0&hfind=10.1" (percent-escapes and '+' decoded). Anything
// else in the query is left alone; a number that cannot be read is page 0.
LiveQuery ParseLiveQuery(std::string_view query);

// `polled_ago_ms`: how long ago the log was last looked at, so the page can tell figures that
// are no longer followed.
std::string LiveDocument(const LiveSnapshot& snapshot, const LiveQuery& query,
                         int64_t polled_ago_ms);

}  // namespace usage
