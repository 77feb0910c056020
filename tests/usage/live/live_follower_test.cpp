#include "usage/live/live_follower.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "tests/usage/log_text.h"

namespace {

constexpr int64_t kMinute = 60 * 1000;

std::string Request(const char* address, char command, const char* model, bool success) {
    return qavtest::RequestLineText(address, command, model, success);
}

const qavtest::ModelTable kTable = {{"CAM", 2}, {"CAE", 1}};

class LiveFollowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        log_ = qavtest::ScratchDir() + "live_" + name + ".log";
        std::remove(log_.c_str());
    }
    void Append(const std::string& text) {
        qavtest::WriteFileBytes(log_, qavtest::ReadFileBytes(log_) + text);
    }
    std::shared_ptr<const usage::LiveSnapshot> PollNow(usage::LiveFollower& follower) {
        follower.Poll(now_ms_);
        return follower.Snapshot(now_ms_);
    }
    const usage::ModelUsage& Model(const usage::LiveSnapshot& snapshot, size_t i) {
        return snapshot.now.replay.models().at(i);
    }
    std::string log_;
    int64_t now_ms_ = 1000 * kMinute;
};

// Read piece by piece (a line cut in two among them), the figures are those of reading the
// whole log at once, and what was read is not read again.
TEST_F(LiveFollowerTest, ReadsOnlyWhatWasAddedAndAgreesWithTheWholeLog) {
    usage::LiveFollower follower({log_, "", ""});
    const std::string block = qavtest::StartupBlockText("2026-12-08-Tue09:30:00", kTable);
    const std::string lines =
        Request("10.0.0.1", '+', "CAM", true) + Request("10.0.0.2", '+', "CAM", true) +
        Request("10.0.0.3", '+', "CAM", false) + Request("10.0.0.1", '-', "CAM", true) +
        Request("10.0.0.2", '+', "CAE", true) + Request("10.0.0.3", ' ', "X", false);
    const size_t cut_in_a_line = lines.find('\n', lines.size() / 2) - 4;
    Append(block);
    PollNow(follower);
    Append(lines.substr(0, cut_in_a_line));
    PollNow(follower);
    Append(lines.substr(cut_in_a_line));
    PollNow(follower);
    // A line already read is changed in place: a follower that read it again would see it.
    std::string text = qavtest::ReadFileBytes(log_);
    const size_t first = text.find("10.0.0.1");
    ASSERT_NE(first, std::string::npos);
    text[first + 7] = '9';
    qavtest::WriteFileBytes(log_, text);
    Append(Request("10.0.0.4", '+', "CAE", false));
    const auto snapshot = PollNow(follower);

    usage::NowSummary whole;
    ASSERT_TRUE(usage::SummariseNow({log_, "", ""}, whole).ok());
    EXPECT_EQ(snapshot->now.requests, 7);
    EXPECT_EQ(Model(*snapshot, 0).in_use, 1);
    EXPECT_EQ(Model(*snapshot, 0).refused, 1);
    EXPECT_EQ(Model(*snapshot, 1).in_use, 1);
    EXPECT_EQ(Model(*snapshot, 1).refused, 1);
    EXPECT_EQ(snapshot->log_bytes_read,
              text.size() + Request("10.0.0.4", '+', "CAE", false).size());
    // The whole log's reading has the changed address; the follower kept what it read.
    const auto has_client = [](const usage::NowSummary& summary, const char* address) {
        for (const usage::ClientUsage& client : summary.replay.Clients()) {
            if (client.address == address) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has_client(whole, "10.0.0.9"));
    EXPECT_FALSE(has_client(snapshot->now, "10.0.0.9"));
    EXPECT_EQ(whole.requests, snapshot->now.requests);
    EXPECT_TRUE(snapshot->log_readable);
}

// A new run of the server shows however the log was renewed, and its counts start from
// nothing; the run's start time is the new block's.
TEST_F(LiveFollowerTest, ANewRunStartsTheCountsAgain) {
    const std::string first_run = qavtest::StartupBlockText("2026-12-08-Tue09:30:00", kTable) +
                                  Request("10.0.0.1", '+', "CAM", true) +
                                  Request("10.0.0.1", '+', "CAE", true) +
                                  Request("10.0.0.2", '+', "CAE", false);
    const std::string second_block = qavtest::StartupBlockText("2026-12-08-Tue11:00:00", kTable);
    const struct {
        const char* how;
        std::string between;  // what the log is at one poll between the runs ("-" for none)
        std::string second;
    } cases[] = {
        {"rewritten, longer than before", "-",
         second_block + Request("10.0.0.3", '+', "CAM", true) + std::string(400, '\n')},
        {"emptied, then written", "", second_block + Request("10.0.0.3", '+', "CAM", true)},
        {"rewritten, shorter", "-", second_block + Request("10.0.0.3", '+', "CAM", true)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.how);
        std::remove(log_.c_str());
        usage::LiveFollower follower({log_, "", ""});
        qavtest::WriteFileBytes(log_, first_run);
        const auto before = PollNow(follower);
        ASSERT_EQ(Model(*before, 1).refused, 1);
        if (each.between != "-") {
            qavtest::WriteFileBytes(log_, each.between);
            PollNow(follower);
        }
        qavtest::WriteFileBytes(log_, each.second);
        const auto after = PollNow(follower);
        EXPECT_EQ(after->now.requests, 1);
        EXPECT_EQ(Model(*after, 0).taken, 1);
        EXPECT_EQ(Model(*after, 1).taken, 0);
        EXPECT_EQ(Model(*after, 1).refused, 0);
        EXPECT_EQ(Model(*after, 1).in_use, 0);
        EXPECT_GT(after->run_started_s, before->run_started_s);
        EXPECT_EQ(after->run_started_s - before->run_started_s, 90 * 60);
    }
}

// A log removed, renamed away or emptied while the server runs, that goes on without a
// start-up block, goes on with the same run: nothing read before is lost, and the figures say
// when it happened.
TEST_F(LiveFollowerTest, ALogReplacedWhileTheServerRunsGoesOnWithTheRun) {
    const std::string run = qavtest::StartupBlockText("2026-12-08-Tue09:30:00", kTable) +
                            Request("10.0.0.1", '+', "CAM", true) +
                            Request("10.0.0.2", '+', "CAM", true);
    const std::string rotated = log_ + ".1";
    const struct {
        const char* how;
        std::function<void()> replace;
    } cases[] = {
        {"removed", [&] { std::remove(log_.c_str()); }},
        // Renamed away: no log stands at the path until the server writes its next line.
        {"removed", [&] { std::rename(log_.c_str(), rotated.c_str()); }},
        {"replaced",
         [&] {  // and the new file written before the next look
             std::rename(log_.c_str(), rotated.c_str());
             qavtest::WriteFileBytes(log_, Request("10.0.0.9", ' ', "X", false));
         }},
        {"emptied", [&] { qavtest::WriteFileBytes(log_, ""); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.how);
        std::remove(log_.c_str());
        std::remove(rotated.c_str());
        usage::LiveFollower follower({log_, "", ""});
        qavtest::WriteFileBytes(log_, run);
        PollNow(follower);
        Append(Request("10.0.0.2", '+', "CAE", false));  // refused by the policy, and recent
        const auto before = PollNow(follower);
        ASSERT_EQ(before->now.requests, 3);
        each.replace();
        now_ms_ += kMinute;
        const int64_t replaced_ms = now_ms_;
        const auto between = PollNow(follower);
        EXPECT_TRUE(between->log_readable);
        EXPECT_EQ(Model(*between, 0).in_use, 2);
        EXPECT_EQ(between->recent.by_policy.at(1), 1);
        now_ms_ += kMinute;
        Append(Request("10.0.0.3", '+', "CAE", true));
        PollNow(follower);
        Append(Request("10.0.0.1", '-', "CAM", true));
        const auto after = PollNow(follower);
        EXPECT_TRUE(after->log_readable);
        EXPECT_EQ(after->run_started_s, before->run_started_s);
        EXPECT_EQ(after->now.requests - before->now.requests,
                  each.how == std::string("replaced") && between->now.requests == 4 ? 3 : 2);
        EXPECT_EQ(Model(*after, 0).in_use, 1);
        EXPECT_EQ(Model(*after, 0).taken, 2);
        EXPECT_EQ(Model(*after, 1).in_use, 1);
        EXPECT_EQ(Model(*after, 1).refused_by_policy, 1);
        EXPECT_EQ(after->recent.by_policy.at(1), 1);  // the refusals of the run stay recent
        EXPECT_EQ(after->now.log_replaced_how, each.how);
        EXPECT_EQ(after->now.log_replaced_ms, replaced_ms);
        bool noted = false;
        for (const std::string& note : after->now.notes) {
            noted = noted || note.rfind(std::string("the log was ") + each.how + " at ", 0) == 0;
            EXPECT_EQ(note.find("start-up block"), std::string::npos) << note;
        }
        EXPECT_TRUE(noted);
        // A new start-up block is a new run again.
        qavtest::WriteFileBytes(log_, qavtest::StartupBlockText("2026-12-08-Tue11:00:00", kTable));
        const auto restarted = PollNow(follower);
        EXPECT_EQ(restarted->now.requests, 0);
        EXPECT_EQ(restarted->now.log_replaced_ms, -1);
        EXPECT_GT(restarted->run_started_s, before->run_started_s);
    }
    std::remove(rotated.c_str());
}

// A log renamed away by a rotation keeps the lines written after the last poll: they are
// read from where the file went, whether or not a new log stands at the path yet.
TEST_F(LiveFollowerTest, ARotationLosesNoLineWrittenBeforeIt) {
    const std::string rotated = log_ + ".1";
    for (const bool new_log_at_once : {false, true}) {
        SCOPED_TRACE(new_log_at_once ? "a new log at once" : "no log for a while");
        std::remove(rotated.c_str());
        std::remove(log_.c_str());
        usage::LiveFollower follower({log_, "", ""});
        qavtest::WriteFileBytes(log_, qavtest::StartupBlockText("2026-12-08-Tue09:30:00", kTable) +
                                          Request("10.0.0.1", '+', "CAM", true));
        PollNow(follower);
        Append(Request("10.0.0.2", '+', "CAM", true));
        ASSERT_EQ(std::rename(log_.c_str(), rotated.c_str()), 0);
        if (!new_log_at_once) {
            EXPECT_EQ(Model(*PollNow(follower), 0).in_use, 2);
        }
        qavtest::WriteFileBytes(log_, Request("10.0.0.3", '+', "CAE", true));
        const auto after = PollNow(follower);
        EXPECT_EQ(after->now.requests, 3);
        EXPECT_EQ(Model(*after, 0).in_use, 2);
        EXPECT_EQ(Model(*after, 1).in_use, 1);
    }
    std::remove(rotated.c_str());
}

// Whatever the log does between a poll's looks at it (emptied and written again, renamed away
// and a new one written), a line is counted at most once: a line can be lost with a file
// gone before it was read, never read twice.
TEST_F(LiveFollowerTest, NoLineIsCountedTwiceWhileTheLogChangesUnderThePolls) {
    const std::string rotated = log_ + ".1";
    const qavtest::ModelTable table = {{"CAM", 1000000}};
    constexpr int kLines = 4000;
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed away" : "emptied");
        std::remove(rotated.c_str());
        qavtest::WriteFileBytes(log_, qavtest::StartupBlockText("2026-12-08-Tue09:30:00", table));
        usage::LiveFollower follower({log_, "", ""});
        PollNow(follower);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            // Emptied for about as long as a poll takes, and the line left for a few.
            qavtest::ChurnLog({log_, rotated, renamed, kLines, "10.0.", 50,
                               std::chrono::microseconds(1), std::chrono::microseconds(200)},
                              "CAM");
            done = true;
        });
        int polls = 0;
        while (!done && polls < 1000000) {
            follower.Poll(now_ms_);
            ++polls;
        }
        writer.join();
        const auto after = PollNow(follower);
        EXPECT_LE(after->now.requests, kLines) << polls << " polls";
        EXPECT_LE(Model(*after, 0).taken, kLines);
        EXPECT_EQ(Model(*after, 0).in_use, Model(*after, 0).taken);
        EXPECT_GT(after->now.requests, 0);
    }
    std::remove(rotated.c_str());
}

// A log that cannot be read keeps the figures it had, and says so; one that is not an
// activity log is never taken for a run.
TEST_F(LiveFollowerTest, ALogThatCannotBeReadKeepsTheFiguresAndSaysSo) {
    usage::LiveFollower follower({log_, "", ""});
    EXPECT_FALSE(PollNow(follower)->log_readable);  // no log yet
    qavtest::WriteFileBytes(log_, qavtest::StartupBlockText("2026-12-08-Tue09:30:00", kTable) +
                                      Request("10.0.0.1", '+', "CAM", true));
    EXPECT_TRUE(PollNow(follower)->log_readable);
    qavtest::WriteFileBytes(log_, "this is somebody else's file\n");
    const auto foreign = PollNow(follower);
    EXPECT_FALSE(foreign->log_readable);
    EXPECT_EQ(foreign->status.code, usage::Code::kForeignLog);
    EXPECT_EQ(Model(*foreign, 0).in_use, 1);
}

std::vector<usage::ModelUsage> Refusals(int64_t refused, int64_t by_policy) {
    usage::ModelUsage model;
    model.name = "CAM";
    model.refused = refused;
    model.refused_by_policy = by_policy;
    return {model};
}

// Refusals counted before the exporter looked are of unknown time and not recent; later ones
// are recent for fifteen minutes; a new run's are all recent.
TEST(RecentRefusalsTest, CountsTheLastFifteenMinutes) {
    usage::RecentRefusals recent;
    const int64_t start = 500 * kMinute + 30 * 1000;
    recent.Join(start, Refusals(7, 1));
    recent.Mark(start + 1 * kMinute, Refusals(9, 1));    // 2 refused in the first minute
    recent.Mark(start + 10 * kMinute, Refusals(10, 3));  // 1 and 2 by policy
    auto counts = recent.Since(start + 10 * kMinute, Refusals(10, 3));
    EXPECT_EQ(counts.refused, std::vector<int64_t>{3});
    EXPECT_EQ(counts.by_policy, std::vector<int64_t>{2});
    EXPECT_EQ(counts.since_ms, start);
    for (int minute = 11; minute <= 17; ++minute) {
        recent.Mark(start + minute * kMinute, Refusals(10, 3));
    }
    counts = recent.Since(start + 17 * kMinute, Refusals(10, 3));
    EXPECT_EQ(counts.refused, std::vector<int64_t>{1});  // the first minute's 2 are past
    EXPECT_EQ(counts.by_policy, std::vector<int64_t>{2});
    EXPECT_LE(counts.since_ms, start + 2 * kMinute);
    EXPECT_GE(counts.since_ms, start + 17 * kMinute - 16 * kMinute);

    recent.NewRun(start + 18 * kMinute);
    counts = recent.Since(start + 18 * kMinute, Refusals(1, 0));
    EXPECT_EQ(counts.refused, std::vector<int64_t>{1});
}

}  // namespace
