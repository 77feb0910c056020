/*
 * Builds activity-log text for tests from the server's own layout functions in qav::layout, so
 * fixtures match the real format, and rewrites a log file over and over under a reader that
 * follows it. StartupBlockText joins the block's lines with LF, and RequestLineText ends one
 * request line the same way.
 */
#include "tests/usage/log_text.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/log_layout.h"

namespace qavtest {

std::string StartupBlockText(const std::string& time_text, const ModelTable& models) {
    std::string block;
    for (const std::string& line :
         qav::layout::StartupBlockLines({"DESIGN-01", "SYSTEM", time_text}, models)) {
        block += line + "\n";
    }
    // The two extra LFs are the blank lines that end a block; without them a parser reports it as
    // incomplete.
    return block + "\n\n";
}

std::string RequestLineText(const std::string& address, char command, const std::string& model,
                            bool success) {
    return qav::layout::RequestLine(address, command, model, success) + "\n";
}

namespace {

void WriteWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

void ChurnLog(const LogChurn& churn, const std::string& model) {
    for (int i = 0; i < churn.lines; ++i) {
        if (churn.renamed) {
            // Moving the file aside first makes the next write create a new file under the log's
            // name, so a follower meets a rotation rather than a truncation.
            std::rename(churn.log.c_str(), churn.rotated.c_str());
        }
        // Each line its own text, so that no file looks like the one before.
        const std::string address =
            churn.net + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        WriteWhole(churn.log, "");
        // The pause varies with i % cycle, so cycle must not be zero.
        std::this_thread::sleep_for(churn.step * (i % churn.cycle));
        WriteWhole(churn.log, RequestLineText(address, '+', model, true));
        std::this_thread::sleep_for(churn.hold);
    }
}

}  // namespace qavtest
