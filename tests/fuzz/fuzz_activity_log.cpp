// The usage tool reads activity logs that may be damaged or not logs at all: any bytes must
// give a defined reading, never a crash, and the replayed counts must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "usage/log/log_lines.h"
#include "usage/log/replay.h"
#include "usage/views/outputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    usage::StartupBlock block;
    const usage::BlockResult found = usage::ParseStartupBlock(text, block);
    if (found == usage::BlockResult::kComplete && block.size > size) {
        std::abort();
    }
    usage::SeatReplay replay;
    replay.Start(block.models);
    size_t start = found == usage::BlockResult::kComplete ? block.size : 0;
    usage::RequestLine request;
    while (start < size) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? size : end;
        if (usage::ParseLogLine(text.substr(start, end - start), request) ==
            usage::LineKind::kRequest) {
            replay.Apply(request);
            usage::JsonString(std::string(request.model));
        }
        start = end + 1;
    }
    for (const usage::ModelUsage& model : replay.models()) {
        if (model.in_use < 0 || model.in_use > model.taken || model.peak < model.in_use) {
            std::abort();
        }
    }
    return 0;
}
