#include "tests/usage/log_text.h"

#include "common/log_layout.h"

namespace qavtest {

std::string StartupBlockText(const std::string& time_text, const ModelTable& models) {
    std::string block;
    for (const std::string& line :
         qav::layout::StartupBlockLines({"DESIGN-01", "SYSTEM", time_text}, models)) {
        block += line + "\n";
    }
    return block + "\n\n";
}

std::string RequestLineText(const std::string& address, char command, const std::string& model,
                            bool success) {
    return qav::layout::RequestLine(address, command, model, success) + "\n";
}

}  // namespace qavtest
