// The live page of `serve`: a page, its script and its style, all served from the program
// itself, so the page needs nothing from elsewhere and its security policy allows only them.
#pragma once

#include <string>

#include "usage/live/live_follower.h"

namespace usage {

extern const char kLivePageHtml[];
extern const char kLivePageScript[];
extern const char kLivePageStyle[];

// The policy every answer carries: only the program's own script, style and data.
extern const char kLivePagePolicy[];

// The refusals of the last minutes per model, for the page: {"minutes", "since", "models"}.
std::string RecentJson(const LiveSnapshot& snapshot);

}  // namespace usage
