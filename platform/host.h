// Facts about the machine and the process, for the activity log's start-up block.
#pragma once

#include <string>

namespace platform {

// "" when the platform cannot tell.
std::string ComputerName();
std::string UserName();  // the account the process runs under

}  // namespace platform
