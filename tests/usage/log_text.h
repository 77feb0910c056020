// Activity log text as the server writes it, for test fixtures: the start-up block and
// request lines, line ends as LF.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qavtest {

using ModelTable = std::vector<std::pair<std::string, int>>;

// The block of a start on computer DESIGN-01 as SYSTEM at `time_text`, with these models.
std::string StartupBlockText(const std::string& time_text, const ModelTable& models);

// `command` '+', '-', or anything else for none; `model` as received (it is logged escaped).
std::string RequestLineText(const std::string& address, char command, const std::string& model,
                            bool success);

}  // namespace qavtest
