#include "usage/history/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/private_state.h"
#include "tests/support/standin_service.h"
#include "tests/usage/history_fixture.h"
#include "usage/history/history.h"
#include "usage/local_time.h"
#include "usage/log/replay.h"

namespace {

using qavtest::Backend;
using qavtest::HistoryTest;
using qavtest::ReadFileBytes;

const std::vector<std::pair<std::string, int>> kModels = {{"CAM", 2}, {"CAE", 1}};

class CollectorTest : public HistoryTest {
  protected:
    // Every stored row as "client command model outcome in_use held", in the order of the log.
    std::vector<std::string> Rows() {
        std::vector<std::string> rows;
        const usage::Status read = Db().Run(
            "SELECT client, command, model, outcome, in_use, held FROM qav_requests ORDER BY id",
            {}, [&rows](const usage::SqlRow& row) {
                rows.push_back(row.Text(0) + " " + row.Text(1) + " " + row.Text(2) + " " +
                               row.Text(3) + " " + (row.IsNull(4) ? "-" : row.Text(4)) + " " +
                               (row.IsNull(5) ? "-" : row.Text(5)));
            });
        EXPECT_EQ(read.message, "");
        return rows;
    }
    int64_t ReadTo() { return Count("SELECT read_to FROM qav_collectors"); }
};

TEST_P(CollectorTest, StoresEachLineOnceAcrossItsOwnRestarts) {
    const std::string block = Block("2026-12-08-Tue09:30:00", kModels);
    Replace(block + Request("10.0.0.1", '+', "CAM", true) + Request("10.0.0.2", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 2);

    // A half-written line stays in the log until its line feed comes.
    const std::string third = Request("10.0.0.3", '+', "CAM", false);
    Append(Request("10.0.0.1", '-', "CAM", true) + third.substr(0, 30));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 3);
    const int64_t before_tail = static_cast<int64_t>(ReadFileBytes(log_).size()) - 30;
    EXPECT_EQ(ReadTo(), before_tail);

    Append(third.substr(30) + Request("10.0.0.2", '+', "CAE", true) +
           Request("10.0.0.3", '+', "NOPE", false) + Request("10.0.0.3", ' ', "CAM", false) +
           Request("10.0.0.1", '-', "CAE", true) + Request("10.0.0.1", '-', "CAE", false));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    ASSERT_EQ(Collect(), usage::Code::kOk);  // nothing new: nothing stored twice
    // The collector that stored the last lines started after the first ones were stored,
    // and still counts the seats from the run's beginning.
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{
                  "10.0.0.1 + CAM 1 1 1", "10.0.0.2 + CAM 1 2 1", "10.0.0.1 - CAM 3 1 0",
                  // Refused while a seat was free: a seat policy's refusal.
                  "10.0.0.3 + CAM 9 1 0", "10.0.0.2 + CAE 1 1 1", "10.0.0.3 + NOPE 5 - -",
                  "10.0.0.3   CAM 6 - -", "10.0.0.1 - CAE 3 0 -1", "10.0.0.1 - CAE 4 0 -1"}));
    EXPECT_EQ(ReadTo(), static_cast<int64_t>(ReadFileBytes(log_).size()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs"), 1);
}

TEST_P(CollectorTest, ARestartOfTheServerStartsANewRun) {
    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("10.0.0.1", '+', "CAM", true) +
            Request("10.0.0.1", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    // Emptied and written again, and longer than before: only its block tells.
    Replace("");
    ASSERT_EQ(Collect(), usage::Code::kOk);
    Replace(Block("2026-12-08-Tue10:00:00", {{"CAM", 3}}) + Request("10.0.0.2", '+', "CAM", true) +
            Request("10.0.0.2", '+', "CAM", true) + Request("10.0.0.2", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs WHERE ended_ms IS NULL"), 1);
    EXPECT_EQ(Count("SELECT ended_ms - started_ms FROM qav_runs WHERE id = 1"), 30 * 60 * 1000);
    EXPECT_EQ(Count("SELECT seats FROM qav_run_models WHERE run_id = 2 AND model = 'CAM'"), 3);
    // The new run counts from nothing.
    EXPECT_EQ(Count("SELECT MAX(in_use) FROM qav_requests WHERE run_id = 2"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 5);

    // A shorter file with an identical block is a restart too.
    const std::string block = Block("2026-12-08-Tue10:00:00", {{"CAM", 3}});
    Replace(block + Request("10.0.0.4", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs"), 3);
    EXPECT_EQ(Count("SELECT in_use FROM qav_requests WHERE client = '10.0.0.4'"), 1);
}

// A log removed, renamed away or emptied while the server runs goes on with the run: its lines
// are stored in that run, with the seats counted on from the lines before, though every
// collector here starts afresh where the lines before are gone.
TEST_P(CollectorTest, ALogReplacedWhileTheServerRunsGoesOnWithTheRun) {
    const std::string rotated = log_ + ".1";
    std::remove(rotated.c_str());
    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("10.0.0.1", '+', "CAM", true) +
            Request("10.0.0.2", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    // Renamed away; the server's next line makes a new log.
    ASSERT_EQ(std::rename(log_.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(Collect(), usage::Code::kOk);
    Replace(Request("10.0.0.3", '+', "CAE", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    // Copied and emptied in place, then written.
    Replace("");
    ASSERT_EQ(Collect(), usage::Code::kOk);
    Append(Request("10.0.0.1", '-', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    // Removed, and written again, and again.
    std::remove(log_.c_str());
    Replace(Request("10.0.0.2", '-', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    Append(Request("10.0.0.4", '+', "CAM", true) + Request("10.0.0.4", '+', "CAE", false));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 + CAM 1 1 1", "10.0.0.2 + CAM 1 2 1",
                                                "10.0.0.3 + CAE 1 1 1", "10.0.0.1 - CAM 3 1 0",
                                                "10.0.0.2 - CAM 3 0 0", "10.0.0.4 + CAM 1 1 1",
                                                "10.0.0.4 + CAE 2 1 0"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs WHERE ended_ms IS NULL"), 1);

    // Only a new start-up block begins a new run.
    Replace(Block("2026-12-08-Tue10:00:00", kModels) + Request("10.0.0.5", '+', "CAE", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs"), 2);
    EXPECT_EQ(Count("SELECT in_use FROM qav_requests WHERE client = '10.0.0.5'"), 1);
    std::remove(rotated.c_str());
}

// A log renamed away by a rotation keeps the lines written after the collector's last read:
// the collector that was following it stores them from where the file went.
TEST_P(CollectorTest, ARotationLosesNoLineWrittenBeforeIt) {
    const std::string rotated = log_ + ".1";
    std::remove(rotated.c_str());
    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("10.0.0.1", '+', "CAM", true));
    usage::CollectorOptions options = Options("office", "");
    options.once = false;
    int pauses = 0;
    options.sleep_ms = [&](int) {
        if (++pauses == 1) {
            Append(Request("10.0.0.2", '+', "CAM", true));  // after the last read
            ASSERT_EQ(std::rename(log_.c_str(), rotated.c_str()), 0);
            Replace(Request("10.0.0.3", '+', "CAE", true));
        }
    };
    options.stop = [&] { return pauses >= 3; };
    ASSERT_EQ(usage::RunCollector(options).code, usage::Code::kOk);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 + CAM 1 1 1", "10.0.0.2 + CAM 1 2 1",
                                                "10.0.0.3 + CAE 1 1 1"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs"), 1);
    std::remove(rotated.c_str());
}

// Whatever the log does between the collector's looks at it (emptied and written again,
// renamed away and a new one written), a line is stored at most once: a line can be lost with
// a file gone before it was read, never stored twice.
TEST_P(CollectorTest, NoLineIsStoredTwiceWhileTheLogChangesUnderThePolls) {
    const std::string rotated = log_ + ".1";
    constexpr int kLines = 600;
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed away" : "emptied");
        std::remove(rotated.c_str());
        const std::string net = renamed ? "10.2." : "10.1.";
        Replace(Block(renamed ? "2026-12-08-Tue10:30:00" : "2026-12-08-Tue09:30:00",
                      {{"CAM", 1000000}}));
        ASSERT_EQ(Collect(), usage::Code::kOk);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            // Emptied for about as long as a poll takes, and the line left for a few.
            qavtest::ChurnLog({log_, rotated, renamed, kLines, net, 7,
                               std::chrono::microseconds(150), std::chrono::milliseconds(2)},
                              "CAM");
            done = true;
        });
        usage::CollectorOptions options = Options("office", "");
        options.once = false;
        options.sleep_ms = [](int) {};
        int polls = 0;
        options.stop = [&] { return done || ++polls > 1000000; };
        const usage::Code code = usage::RunCollector(options).code;
        writer.join();
        EXPECT_EQ(code, usage::Code::kOk);
        const int64_t stored = Count("SELECT COUNT(*) FROM qav_requests WHERE client LIKE '" + net +
                                     "%' AND command = '+'");
        const int64_t distinct = Count(
            "SELECT COUNT(DISTINCT client) FROM qav_requests WHERE client LIKE '" + net + "%'");
        EXPECT_EQ(stored, distinct) << polls << " polls";
        EXPECT_GT(stored, 0);
        EXPECT_LE(stored, kLines);
    }
    std::remove(rotated.c_str());
}

// A time no collector watched: it is said and kept, the seats held across it count again once
// a collector watches, and what was written meanwhile is counted as caught up.
TEST_P(CollectorTest, ATimeNoCollectorWatchedIsKeptAsAGap) {
    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("10.0.0.1", '+', "CAM", true) +
            Request("10.0.0.2", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    const int64_t watched_to = clock_ms_;
    Append(Request("10.0.0.1", '-', "CAM", true));
    clock_ms_ += 3 * usage::kHourMs;
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"10.0.0.1 + CAM 1 1 1", "10.0.0.2 + CAM 1 2 1",
                                                "10.0.0.1   CAM 7 0 0", "10.0.0.2   CAM 7 0 0",
                                                "10.0.0.1   CAM 8 2 1", "10.0.0.2   CAM 8 2 1",
                                                "10.0.0.1 - CAM 3 1 0"}));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE outcome = 7 AND seen_ms = " +
                    std::to_string(watched_to)),
              2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_watches"), 2);
    EXPECT_EQ(Count("SELECT caught_up FROM qav_watches ORDER BY id DESC LIMIT 1"), 1);
    EXPECT_EQ(Count("SELECT MIN(closed) FROM qav_watches"), 1);
    ASSERT_GE(said_.size(), 1u);
    EXPECT_EQ(qavtest::CountOf(said_[said_.size() - 1] + said_[said_.size() - 2] +
                                   (said_.size() > 2 ? said_[said_.size() - 3] : ""),
                               "no collector watched office from "),
              1u);

    // Started again the moment the last one stopped: nothing was missed. A second later is
    // a gap as well: the seats held are unknown for that second.
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 7);
    clock_ms_ += 1000;
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE outcome IN (7, 8)"), 6);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_watches"), 4);
}

// Where a run ended: at a stop the collector saw, or, when the server stopped or started
// again while no collector watched, where the last watch ended, with the offset read to.
TEST_P(CollectorTest, RunsEndWhereTheirEndWasSeen) {
    const std::string first = Block("2026-12-08-Tue09:30:00", kModels);
    Replace(first + Request("10.0.0.1", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    const int64_t watched_to = clock_ms_;
    const int64_t read_to = ReadTo();
    clock_ms_ += 2 * usage::kHourMs;
    Replace(Block("2026-12-08-Tue11:00:00", kModels) + Request("10.0.0.2", '+', "CAE", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT ended_ms FROM qav_runs WHERE id = 1"), watched_to);
    EXPECT_EQ(Count("SELECT ended_how FROM qav_runs WHERE id = 1"),
              static_cast<int>(usage::RunEnd::kUnseen));
    EXPECT_EQ(Count("SELECT end_offset FROM qav_runs WHERE id = 1"), read_to);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE outcome > 6"), 0);

    // The service is installed here and stopped: the run ends when the collector sees it.
    const qavtest::StoppedService stopped(qavtest::ScratchDir() + "collector_service_root",
                                          "QavlinServer");
    ASSERT_TRUE(stopped.installed());
    service_ = "QavlinServer";
    Append(Request("10.0.0.2", '-', "CAE", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Count("SELECT ended_ms FROM qav_runs WHERE id = 2"), clock_ms_);
    EXPECT_EQ(Count("SELECT ended_how FROM qav_runs WHERE id = 2"),
              static_cast<int>(usage::RunEnd::kStopped));
    EXPECT_EQ(Count("SELECT end_offset FROM qav_runs WHERE id = 2"),
              static_cast<int64_t>(ReadFileBytes(log_).size()));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE run_id = 2"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_watches WHERE service = 'QavlinServer'"), 1);
}

// A server that keeps the run before as NAME.1 (QAV_LIN_LOGKEEP): a collector that was away
// when it started again reads the rest of the run from there, and nothing is lost.
TEST_P(CollectorTest, TheEndOfARunIsReadFromTheKeptLog) {
    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("10.0.0.1", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    const int64_t watched_to = clock_ms_;
    Append(Request("10.0.0.2", '+', "CAM", true) + Request("10.0.0.1", '-', "CAM", true));
    clock_ms_ += 2 * usage::kHourMs;
    ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".1").c_str()), 0);
    Replace(Block("2026-12-08-Tue11:00:00", kModels) + Request("10.0.0.3", '+', "CAE", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    std::remove((log_ + ".1").c_str());

    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE run_id = 1 AND outcome IN (1, 3)"), 3);
    EXPECT_EQ(Count("SELECT ended_how FROM qav_runs WHERE id = 1"),
              static_cast<int>(usage::RunEnd::kRestarted));
    const int64_t next_start = Count("SELECT started_ms FROM qav_runs WHERE id = 2");
    EXPECT_EQ(Count("SELECT ended_ms FROM qav_runs WHERE id = 1"), next_start);
    // The seats are unknown from where the watch ended; the lines read late lie at the end.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE run_id = 1 AND outcome = 7 AND "
                    "seen_ms = " +
                    std::to_string(watched_to)),
              1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
                    " WHERE r.seen_ms > ru.ended_ms"),
              0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE run_id = 2"), 1);
    std::string said;
    for (const std::string& text : said_) {
        said += text + "\n";
    }
    EXPECT_EQ(said.find("may be lost"), std::string::npos) << said;
    EXPECT_NE(said.find(".log.1, where the server kept"), std::string::npos) << said;
}

// Host names are looked up aside: the name service's answer is stored with the time the
// address was first seen, and one that never answers does not hold the collector.
TEST_P(CollectorTest, HostNamesAreStoredOnceAndNeverHoldTheCollectorBack) {
    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("127.0.0.1", '+', "CAM", true) +
            Request("127.0.0.1", '-', "CAM", true));
    usage::CollectorOptions options = Options("office", "");
    options.resolve = true;  // the machine's own name service: 127.0.0.1 is in /etc/hosts
    ASSERT_EQ(usage::RunCollector(options).code, usage::Code::kOk);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_hosts WHERE address = '127.0.0.1' AND host <> ''"
                    " AND seen_ms = " +
                    std::to_string(clock_ms_)),
              1);

    // A name service that answers only when the test lets it: the collector stores the lines
    // and stops all the same.
    std::promise<void> let_answer;
    const auto answered = std::make_shared<std::atomic<bool>>(false);
    options.look_up_host = [gate = let_answer.get_future().share(), answered](const std::string&,
                                                                              std::string& name) {
        gate.wait();
        name = "late.example";
        *answered = true;
        return true;
    };
    Append(Request("10.0.0.7", '+', "CAE", true));
    ASSERT_EQ(usage::RunCollector(options).code, usage::Code::kOk);
    let_answer.set_value();
    qavtest::Eventually([&] { return answered->load(); });
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests WHERE client = '10.0.0.7'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_hosts"), 1);  // 127.0.0.1 kept its first name
}

// The database goes away in the middle of a batch: the collector rolls back, pauses, comes
// back and stores every line exactly once.
TEST_P(CollectorTest, LosesNothingWhenTheDatabaseFails) {
    Replace(Block("2026-12-08-Tue09:30:00", kModels));
    for (int i = 0; i < 10; ++i) {
        Append(Request("10.0.0." + std::to_string(i), '+', "CAM", i < 2));
    }
    ASSERT_EQ(Collect(), usage::Code::kOk);  // the run and its first lines
    for (int i = 10; i < 20; ++i) {
        Append(Request("10.0.0." + std::to_string(i), i % 2 ? '+' : '-', "CAE", true));
    }
    usage::CollectorOptions options = Options("office", "");
    int lines = 0;
    int pauses = 0;
    std::unique_ptr<usage::Database> blocker;
    options.now_ms = [&]() -> int64_t {
        if (++lines == 6 && !blocker) {
            usage::Status status;
            blocker = usage::OpenDatabase(target_, false, status, 50);
            EXPECT_TRUE(blocker) << status.message;
            if (GetParam() == Backend::kSqlite) {
                EXPECT_EQ(blocker->Run("BEGIN EXCLUSIVE").message, "");
            } else {
                EXPECT_EQ(blocker
                              ->Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                    " WHERE datname = current_database()"
                                    " AND pid <> pg_backend_pid()")
                              .message,
                          "");
            }
        }
        return clock_ms_;
    };
    options.sleep_ms = [&](int) {
        if (++pauses == 2 && blocker) {
            blocker.reset();  // the lock goes with its connection
        }
    };
    ASSERT_EQ(usage::RunCollector(options).code, usage::Code::kOk);
    EXPECT_GE(pauses, 1);
    bool retried = false;
    for (const std::string& text : said_) {
        retried = retried || text.find("trying again") != std::string::npos;
    }
    EXPECT_TRUE(retried);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 20);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT client) FROM qav_requests"), 20);
    EXPECT_EQ(Count("SELECT in_use FROM qav_requests WHERE client = '10.0.0.19'"), 1);
    EXPECT_EQ(ReadTo(), static_cast<int64_t>(ReadFileBytes(log_).size()));
}

// The rows of one batch cannot be written (a trigger refuses one of them until the first
// pause): where the collector has read to must not move past them.
TEST_P(CollectorTest, LosesNothingWhenItsRowsCannotBeWritten) {
    Replace(Block("2026-12-08-Tue09:30:00", kModels));
    ASSERT_EQ(Collect(), usage::Code::kOk);  // the tables
    ASSERT_EQ(Db().Run("CREATE TABLE fault (armed INTEGER)").message, "");
    ASSERT_EQ(Db().Run("INSERT INTO fault VALUES (1)").message, "");
    const bool sqlite = GetParam() == Backend::kSqlite;
    if (sqlite) {
        ASSERT_EQ(Db().Run("CREATE TRIGGER fail_once BEFORE INSERT ON qav_requests"
                           " WHEN NEW.client = '10.0.0.6' AND EXISTS (SELECT 1 FROM fault)"
                           " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                      .message,
                  "");
    } else {
        ASSERT_EQ(Db().Run("CREATE FUNCTION fail_once() RETURNS trigger AS $$ BEGIN"
                           " IF NEW.client = '10.0.0.6' AND EXISTS (SELECT 1 FROM fault) THEN"
                           " RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END"
                           " $$ LANGUAGE plpgsql")
                      .message,
                  "");
        ASSERT_EQ(Db().Run("CREATE TRIGGER fail_once BEFORE INSERT ON qav_requests"
                           " FOR EACH ROW EXECUTE FUNCTION fail_once()")
                      .message,
                  "");
    }
    for (int i = 0; i < 10; ++i) {
        Append(Request("10.0.0." + std::to_string(i), '+', "CAM", i < 2));
    }
    usage::CollectorOptions options = Options("office", "");
    int pauses = 0;
    options.sleep_ms = [&](int) {
        if (++pauses == 1) {
            EXPECT_EQ(Db().Run("DELETE FROM fault").message, "");
        }
    };
    ASSERT_EQ(usage::RunCollector(options).code, usage::Code::kOk);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 10);
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT client) FROM qav_requests"), 10);
    EXPECT_EQ(ReadTo(), static_cast<int64_t>(ReadFileBytes(log_).size()));
}

TEST_P(CollectorTest, RefusesForeignLogsAndNewerDatabases) {
    Replace("PK\x03\x04 this is an archive\n");
    EXPECT_EQ(Collect(), usage::Code::kForeignLog);
    ASSERT_FALSE(said_.empty());
    EXPECT_NE(said_.back().find("is not an activity log"), std::string::npos);

    // Request lines without a block: not foreign, but nothing can be stored until a start.
    Replace(Request("10.0.0.1", '+', "CAM", true));
    EXPECT_EQ(Collect(), usage::Code::kOk);
    EXPECT_NE(said_.back().find("does not begin with a start-up block"), std::string::npos);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 0);

    Replace(Block("2026-12-08-Tue09:30:00", kModels) + Request("10.0.0.1", '+', "CAM", true));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    ASSERT_EQ(Db().Run("UPDATE qav_meta SET value = '" + std::to_string(usage::kSchemaVersion + 1) +
                       "' WHERE name = 'schema'")
                  .message,
              "");
    Append(Request("10.0.0.1", '+', "CAM", true));
    EXPECT_EQ(Collect(), usage::Code::kNewerHistory);
    EXPECT_NE(said_.back().find("newer version"), std::string::npos) << said_.back();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests"), 1);
}

TEST_P(CollectorTest, NamesAreStoredAsValidText) {
    // A Latin-1 model name, as a model file in an 8-bit code page gives it.
    Replace(Block("2026-12-08-Tue09:30:00", {{"CAF\xC9", 1}}) +
            Request("10.0.0.1", '+', "CAF\xC9", true) + Request("10.0.0.1", '+', "X\nY", false));
    ASSERT_EQ(Collect(), usage::Code::kOk);
    EXPECT_EQ(Rows(),
              (std::vector<std::string>{"10.0.0.1 + CAF\\xC9 1 1 1", "10.0.0.1 + X\\x0AY 5 - -"}));
    EXPECT_EQ(usage::ToStoredText("caf\xC3\xA9"), "caf\xC3\xA9");
}

INSTANTIATE_TEST_SUITE_P(Databases, CollectorTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qavtest::BackendName);

}  // namespace
