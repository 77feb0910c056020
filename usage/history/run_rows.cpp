/*
 * RunRows keeps a SeatReplay for one server run and turns each request line into a stored row that
 * carries the seat counts after it. The replay has to be seeded first. Start does this for a new
 * run, and the two Resume forms do it after a collector restart, rebuilding the counts from the
 * log or from the run's stored levels. started_ records whether those counts can be relied on. Row
 * then applies each later line to the same replay, while GapRows and EndedRows only read the
 * replay to write paired rows around a span no collector watched.
 */
#include "usage/history/run_rows.h"

#include <iterator>

#include "usage/log/log_file.h"
#include "usage/utf8.h"

namespace usage {

void RunRows::Start(const StartupBlock& block) {
    replay_.Start(block.models);
    started_ = true;
}

bool RunRows::Resume(platform::ReadableFile& log, const StartupBlock& block, uint64_t read_to) {
    Start(block);
    RequestLine request;
    uint64_t end = 0;
    std::string error;
    const ReadResult read = ForEachLine(
        log, block.size,
        [&](std::string_view line, uint64_t next) {
            // Returning false stops the walk at the first line whose `next` offset passes read_to,
            // so only lines already stored are replayed; a line ending exactly at read_to is still
            // applied.
            if (next > read_to) {
                return false;
            }
            // Only request lines move the counts; every other line kind is skipped.
            if (ParseLogLine(line, request) == LineKind::kRequest) {
                replay_.Apply(request);
            }
            return true;
        },
        end, error);
    // Any result other than kDone leaves the counts unusable, so no rows should follow until
    // another Start or Resume succeeds.
    started_ = read == ReadResult::kDone;
    return started_;
}

void RunRows::Resume(const RunLevels& levels) {
    // Stored names are UTF-8, with any other byte as \xHH: read back as the block had them.
    StartupBlock block;
    for (const BlockModel& model : levels.models) {
        block.models.push_back({UnloggedName(model.name), model.seats});
    }
    // Start resets the replay to exactly the stored models before the levels are laid on: first
    // each model's in-use count, then each client's held seats.
    Start(block);
    for (const auto& level : levels.in_use) {
        replay_.RestoreInUse(UnloggedName(level.first), level.second);
    }
    for (const RequestRow& level : levels.held) {
        replay_.RestoreHeld(level.client, UnloggedName(level.model), level.held);
    }
}

RequestRow RunRows::Row(const RequestLine& request) {
    const Applied applied = replay_.Apply(request);
    RequestRow row;
    row.client = ToStoredText(request.address);
    // A model's rows carry the name its run was stored with, the block's, whatever form the
    // request line gave it; another name is stored as the line logged it.
    row.model = applied.model >= 0 ? StoredName(replay_.models()[applied.model].name)
                                   : ToStoredText(request.model);
    row.command = static_cast<char>(request.command);
    row.outcome = static_cast<int>(applied.outcome);
    // A request that matched no model (applied.model below zero) keeps RequestRow's default in_use
    // and held.
    if (applied.model >= 0) {
        row.in_use = applied.in_use;
        row.held = applied.held;
    }
    return row;
}

std::vector<RequestRow> RunRows::EndedRows(int64_t from_ms) const {
    // GapRows gives ended rows then resumed rows in equal numbers; with three holders it returns
    // six rows and the first three are the kWatchEnded ones, so to_ms never reaches the result.
    std::vector<RequestRow> rows = GapRows(from_ms, from_ms);
    rows.resize(rows.size() / 2);  // the ended rows come first, one for each resumed one
    return rows;
}

std::vector<RequestRow> GapRows(const SeatReplay& replay, int64_t from_ms, int64_t to_ms) {
    std::vector<RequestRow> ended;
    std::vector<RequestRow> resumed;
    const std::vector<ClientUsage> clients = replay.Clients();
    const auto& models = replay.models();
    auto add = [&](const ModelUsage& model, const std::string& client, int64_t held) {
        RequestRow row;
        row.client = ToStoredText(client);
        row.model = StoredName(model.name);
        row.seen_ms = from_ms;
        row.outcome = static_cast<int>(Outcome::kWatchEnded);
        row.in_use = 0;
        row.held = 0;
        ended.push_back(row);
        row.seen_ms = to_ms;
        row.outcome = static_cast<int>(Outcome::kWatchResumed);
        row.in_use = model.in_use;
        row.held = held;
        resumed.push_back(std::move(row));
    };
    // Each client holding a non-zero amount of a model gets its own pair; a model in use but held
    // by no client gets one pair with an empty client and held 0, e.g. in_use 2 ends at 0 and
    // resumes at 2.
    for (size_t i = 0; i < models.size(); ++i) {
        bool held_by_a_client = false;
        for (const ClientUsage& client : clients) {
            const int64_t held = client.Held(static_cast<int>(i));
            if (held != 0) {
                add(models[i], client.address, held);
                held_by_a_client = true;
            }
        }
        if (!held_by_a_client && models[i].in_use > 0) {
            add(models[i], "", 0);
        }
    }
    // Resumed rows go after all ended rows, in the same order, which is what lets EndedRows keep
    // only the first half.
    ended.insert(ended.end(), std::make_move_iterator(resumed.begin()),
                 std::make_move_iterator(resumed.end()));
    return ended;
}

}  // namespace usage
