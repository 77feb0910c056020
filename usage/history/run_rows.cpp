#include "usage/history/run_rows.h"

#include "usage/log/log_file.h"

namespace usage {

void RunRows::Start(const StartupBlock& block) {
    replay_.Start(block.models);
    started_ = true;
}

bool RunRows::Resume(const std::string& log_path, const StartupBlock& block, uint64_t read_to) {
    Start(block);
    RequestLine request;
    uint64_t end = 0;
    std::string error;
    const ReadResult read = ForEachLine(
        log_path, block.size,
        [&](std::string_view line, uint64_t next) {
            if (next > read_to) {
                return false;
            }
            if (ParseLogLine(line, request) == LineKind::kRequest) {
                replay_.Apply(request);
            }
            return true;
        },
        end, error);
    started_ = read == ReadResult::kDone;
    return started_;
}

RequestRow RunRows::Row(const RequestLine& request) {
    const Applied applied = replay_.Apply(request);
    RequestRow row;
    row.client = ToStoredText(request.address);
    // A model's rows carry the name its run was stored with, the block's, whatever form the
    // request line gave it.
    row.model =
        ToStoredText(applied.model >= 0 ? std::string_view(replay_.models()[applied.model].name)
                                        : request.model);
    row.command = static_cast<char>(request.command);
    row.outcome = static_cast<int>(applied.outcome);
    if (applied.model >= 0) {
        row.in_use = applied.in_use;
        row.held = applied.held;
    }
    return row;
}

}  // namespace usage
