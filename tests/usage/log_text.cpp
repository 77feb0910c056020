#include "tests/usage/log_text.h"

#include <cstdio>

namespace qavtest {

std::string StartupBlockText(const std::string& time_text, const ModelTable& models) {
    std::string block =
        "/********************************************************************************/\n"
        "/********http://qavlin.example.com/                                      ********/\n"
        "/********Qavlin Server Team                                              ********/\n"
        "/********If need some help, please send this file to qavlin@example.com  ********/\n"
        "/********************************************************************************/\n"
        "\n\n"
        "computer name : DESIGN-01\n"
        "user name     : SYSTEM\n"
        "current time  : " +
        time_text + "\n\n\n";
    for (const auto& model : models) {
        char line[1200];
        std::snprintf(line, sizeof line, "%20s%20s%20d\n", "Model Name  :", model.first.c_str(),
                      model.second);
        block += line;
    }
    return block + "\n\n";
}

std::string RequestLineText(const std::string& address, char command, const std::string& model,
                            bool success) {
    const char* word = command == '+' ? "   Apply   " : command == '-' ? "   Release " : "";
    char line[2048];
    std::snprintf(line, sizeof line, "%20s%s%20s%s\n", address.c_str(), word, model.c_str(),
                  success ? "   Successed..." : "   Failed...   ");
    return line;
}

}  // namespace qavtest
