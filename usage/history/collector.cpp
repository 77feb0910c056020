#include "usage/history/collector.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "usage/clock.h"
#include "usage/history/history.h"
#include "usage/history/run_rows.h"
#include "usage/history/targets.h"
#include "usage/log/log_file.h"

namespace usage {
namespace {

constexpr size_t kFirstHead = 64 * 1024;
constexpr size_t kLongestHead = 4 * 1024 * 1024;
constexpr int kLongestPauseMs = 30000;

enum class Step { kIdle, kWorked, kRetry, kStop };

class Collector {
  public:
    explicit Collector(const CollectorOptions& options) : options_(options) {}

    Status Run() {
        int pause_ms = options_.poll_ms;
        int failures = 0;
        while (!options_.stop()) {
            switch (Poll()) {
                case Step::kStop:
                    return stopped_;
                case Step::kRetry:
                    if (options_.once && ++failures >= kOnceAttempts) {
                        return Failure(Code::kGaveUp, "the database could not be used " +
                                                          std::to_string(kOnceAttempts) +
                                                          " times in a row");
                    }
                    // Everything since the last commit is read again after the pause.
                    db_.reset();
                    options_.sleep_ms(pause_ms);
                    pause_ms = std::min(pause_ms * 2, kLongestPauseMs);
                    continue;
                case Step::kWorked:
                    pause_ms = options_.poll_ms;
                    failures = 0;
                    continue;  // more may have come while it was stored
                case Step::kIdle:
                    pause_ms = options_.poll_ms;
                    if (options_.once) {
                        return Ok();
                    }
                    options_.sleep_ms(options_.poll_ms);
                    continue;
            }
        }
        return Ok();
    }

  private:
    Step Poll() {
        if (!db_) {
            const Step opened = Connect();
            if (opened != Step::kWorked) {
                return opened;
            }
        }
        StartupBlock block;
        std::string head;
        const Step found = ReadBlock(block, head);
        if (found != Step::kWorked) {
            return found;
        }
        const std::string hash = BlockHash(std::string_view(head).substr(0, block.size));
        const int64_t size = FileSize(options_.log_path);
        if (size < 0) {
            return Step::kIdle;  // gone since the block was read
        }
        if (!state_.found || state_.block_hash != hash || size < state_.read_to) {
            if (!Store([&] { return StartRun(block, hash); })) {
                return Step::kRetry;
            }
        } else if (!rows_.started()) {
            if (!rows_.Resume(options_.log_path, block, static_cast<uint64_t>(state_.read_to))) {
                return Step::kIdle;  // the log went away meanwhile; look again
            }
        }
        return Follow();
    }

    Step Connect() {
        Status status;
        db_ = OpenDatabase(options_.target, false, status, options_.busy_wait_ms);
        if (db_) {
            status = PrepareHistory(*db_, true);
        }
        if (status.ok()) {
            status = LoadCollectorState(*db_, options_.server, state_);
        }
        if (status.code == Code::kNewerHistory) {
            return Stop(Within(SafeTarget(options_.target), status));
        }
        if (!status.ok()) {
            options_.say("cannot use the database " + SafeTarget(options_.target) + ": " +
                         status.message + "; trying again");
            db_.reset();
            return Step::kRetry;
        }
        rows_.Forget();
        return Step::kWorked;
    }

    // Says why the collector stops, and keeps it for the caller.
    Step Stop(Status status) {
        options_.say(status.message);
        stopped_ = std::move(status);
        return Step::kStop;
    }

    Step ReadBlock(StartupBlock& block, std::string& head) {
        std::string error;
        for (size_t want = kFirstHead;; want *= 4) {
            const ReadResult read = ReadHead(options_.log_path, want, head, error);
            if (read == ReadResult::kNotRegular || (read == ReadResult::kError && options_.once)) {
                return Stop(Failure(Code::kForeignLog, "cannot read the activity log: " + error));
            }
            if (read != ReadResult::kDone) {
                SayOnce(read == ReadResult::kNoFile
                            ? "waiting for the activity log " + options_.log_path
                            : "cannot read the activity log: " + error);
                return Step::kIdle;
            }
            const BlockResult parsed = ParseStartupBlock(head, block);
            if (parsed == BlockResult::kComplete) {
                said_.clear();
                return Step::kWorked;
            }
            if (parsed == BlockResult::kNoBlock) {
                // Its lines cannot be told apart from requests for unknown names without the
                // table; the server's next start writes one.
                SayOnce(options_.log_path +
                        " does not begin with a start-up block: the server's table is unknown, "
                        "so its lines are not stored; waiting for the server's next start");
                return Step::kIdle;
            }
            if (parsed == BlockResult::kForeign) {
                return Stop(Failure(Code::kForeignLog, options_.log_path +
                                                           " is not an activity log: it does not "
                                                           "begin with a start-up block"));
            }
            if (head.size() < want || want >= kLongestHead) {
                return Step::kIdle;  // a block still being written
            }
        }
    }

    bool StartRun(const StartupBlock& block, const std::string& hash) {
        RunRecord run;
        run.server = options_.server;
        run.log_path = options_.log_path;
        run.block = block;
        run.seen_ms = options_.now_ms();
        const int64_t started = BlockTimeToEpoch(block.time_text);
        run.started_ms = started < 0 ? run.seen_ms : started * 1000;
        CollectorState next;
        next.found = true;
        next.block_hash = hash;
        next.read_to = static_cast<int64_t>(block.size);
        if (!(failure_ = BeginRun(*db_, run, next.run_id)).ok() ||
            !(failure_ = SaveCollectorState(*db_, options_.server, options_.log_path, next)).ok()) {
            return false;
        }
        pending_state_ = next;
        rows_.Start(block);
        options_.say("a new run of the server, started " + block.time_text + " on " +
                     block.computer + " with " + std::to_string(block.models.size()) + " models");
        return true;
    }

    Step Follow() {
        std::vector<RequestRow> batch;
        RequestLine request;
        uint64_t batch_end = static_cast<uint64_t>(state_.read_to);
        bool failed = false;
        auto flush = [&]() {
            if (batch_end == static_cast<uint64_t>(state_.read_to)) {
                return true;
            }
            const bool stored = Store([&] {
                CollectorState next = state_;
                next.read_to = static_cast<int64_t>(batch_end);
                if (!(failure_ = InsertRequests(*db_, state_.run_id, batch)).ok() ||
                    !(failure_ = SaveCollectorState(*db_, options_.server, options_.log_path, next))
                         .ok()) {
                    return false;
                }
                pending_state_ = next;
                return true;
            });
            batch.clear();
            return stored;
        };
        uint64_t end = 0;
        std::string error;
        const ReadResult read = ForEachLine(
            options_.log_path, static_cast<uint64_t>(state_.read_to),
            [&](std::string_view line, uint64_t next) {
                if (ParseLogLine(line, request) == LineKind::kRequest) {
                    RequestRow row = rows_.Row(request);
                    row.seen_ms = options_.now_ms();
                    batch.push_back(std::move(row));
                }
                batch_end = next;
                if (batch.size() >= options_.batch_lines && !flush()) {
                    failed = true;
                    return false;
                }
                return true;
            },
            end, error);
        const uint64_t start = static_cast<uint64_t>(state_.read_to);
        if (failed || !flush()) {
            return Step::kRetry;
        }
        if (read != ReadResult::kDone) {
            return Step::kIdle;  // the log went away meanwhile; look again
        }
        return batch_end > start ? Step::kWorked : Step::kIdle;
    }

    // One transaction; the state it wrote counts only once it is committed. `work` keeps
    // the status of a failed write in `failure_`.
    template <typename Work>
    bool Store(Work work) {
        failure_ = BeginWrite(*db_);
        if (failure_.ok() && work() && (failure_ = Commit(*db_)).ok()) {
            state_ = pending_state_;
            return true;
        }
        options_.say("cannot store in " + SafeTarget(options_.target) + ": " + failure_.message +
                     "; trying again");
        Rollback(*db_);
        rows_.Forget();  // the counts are rebuilt from what the database holds
        return false;
    }

    void SayOnce(const std::string& text) {
        if (text != said_) {
            options_.say(text);
            said_ = text;
        }
    }

    const CollectorOptions& options_;
    std::unique_ptr<Database> db_;
    CollectorState state_;
    CollectorState pending_state_;
    RunRows rows_;
    std::string said_;
    Status failure_;  // of the last write that failed
    Status stopped_;  // why the run stopped
};

}  // namespace

Status RunCollector(const CollectorOptions& options) {
    return Collector(options).Run();
}

void UseRealTime(CollectorOptions& options) {
    options.now_ms = WallClockMs;
    // In slices, so that a stop ends even the longest pause at once. `options` outlives the
    // run that uses it.
    options.sleep_ms = [&options](int ms) {
        constexpr int kSlice = 50;
        for (int left = ms; left > 0 && !(options.stop && options.stop()); left -= kSlice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSlice)));
        }
    };
}

}  // namespace usage
