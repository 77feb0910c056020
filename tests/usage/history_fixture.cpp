/*
 * Gives each backend-parameterised usage-history test a fresh log path and an empty target
 * database, and drops any PostgreSQL database in TearDown. For SQLite the target is a file; for
 * PostgreSQL it is a database of the test's own, made through the server's "postgres" admin
 * database. Tests write log text with Append or Replace, then run the collector. Collect runs it
 * for one pass; Follow keeps it running and feeds it timed steps. Options ties the collector to
 * the fixture's clock and message list, and Db and Count read the results back.
 */
#include "tests/usage/history_fixture.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace qavtest {
namespace {

// Counts the PostgreSQL databases made in this process; with the pid it keeps names apart between
// processes and between tests in one process.
int g_databases = 0;

}  // namespace

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

void HistoryTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    // Parameterised names hold '/', which would make a subdirectory: "All/HistoryTest" and
    // "Reads/1" become "All_HistoryTest_Reads_1".
    for (char& c : name) {
        c = (c == '/') ? '_' : c;
    }
    log_ = ScratchDir() + name + ".log";
    // Clears what an earlier run left, so the log starts empty; a missing file is not an error
    // here.
    std::remove(log_.c_str());
    if (GetParam() == Backend::kSqlite) {
        target_ = ScratchDir() + name + ".db";
        // SQLite's "-wal" and "-shm" companion files go too, so stale ones cannot be applied to
        // the new file.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::remove((target_ + suffix).c_str());
        }
        return;
    }
    const char* server = std::getenv("QAV_TEST_POSTGRES");
    if (server == nullptr || *server == '\0') {
        // Skipping returns from SetUp with postgres_name_ empty, so TearDown has nothing to drop.
        GTEST_SKIP() << "no PostgreSQL server: QAV_TEST_POSTGRES is not set "
                        "(scripts/test-all.sh starts one)";
    }
    // A database of the test's own, so that tests can run at the same time.
    postgres_admin_ = std::string(server) + "/postgres";
    // For example, pid 4321 and the third database give "qavtest_4321_3".
    postgres_name_ = "qavtest_" + std::to_string(::getpid()) + "_" + std::to_string(++g_databases);
    usage::Status status;
    auto admin = usage::OpenDatabase(postgres_admin_, false, status);
    ASSERT_TRUE(admin) << status.message;
    // Run reports success as an empty message; a failed assertion ends SetUp.
    ASSERT_EQ(admin->Run("DROP DATABASE IF EXISTS " + postgres_name_).message, "");
    ASSERT_EQ(admin->Run("CREATE DATABASE " + postgres_name_).message, "");
    target_ = std::string(server) + "/" + postgres_name_;
}

void HistoryTest::TearDown() {
    // The test's own connection closes first; WITH (FORCE) makes PostgreSQL end any other sessions
    // still on the database.
    db_.reset();
    if (postgres_name_.empty()) {
        return;
    }
    usage::Status status;
    if (auto admin = usage::OpenDatabase(postgres_admin_, false, status)) {
        EXPECT_EQ(admin->Run("DROP DATABASE IF EXISTS " + postgres_name_ + " WITH (FORCE)").message,
                  "");
    }
}

std::string HistoryTest::Block(const std::string& time_text, const ModelTable& models) {
    return StartupBlockText(time_text, models);
}

std::string HistoryTest::Request(const std::string& address, char command, const std::string& model,
                                 bool success) {
    return RequestLineText(address, command, model, success);
}

void HistoryTest::Append(const std::string& text) {
    // Appends by rewriting the whole file as its old bytes plus the new text.
    WriteFileBytes(log_, ReadFileBytes(log_) + text);
}

void HistoryTest::Replace(const std::string& text) {
    WriteFileBytes(log_, text);
}

usage::CollectorOptions HistoryTest::Options(const std::string& server, const std::string& log) {
    usage::CollectorOptions options;
    options.log_path = log.empty() ? log_ : log;
    options.target = target_;
    options.server = server;
    options.service = service_;
    // One pass: the clock reads clock_ms_, sleeping returns at once, nothing asks it to stop, and
    // what it says is kept in said_.
    options.once = true;
    options.busy_wait_ms = 50;
    options.batch_lines = 4;
    options.now_ms = [this] { return clock_ms_; };
    options.sleep_ms = [](int) {};
    options.stop = [] { return false; };
    options.say = [this](const std::string& text) { said_.push_back(text); };
    return options;
}

usage::Code HistoryTest::Collect(const std::string& server, const std::string& log) {
    return usage::RunCollector(Options(server, log)).code;
}

usage::Code HistoryTest::Follow(const std::vector<Step>& steps, const std::string& server) {
    usage::CollectorOptions options = Options(server, "");
    // The first step is written before the collector starts. Each sleep then writes the next step
    // and moves the clock to its at_ms, and the sleep after the last step makes stop return true.
    // With steps at 0 and 1000 ms, the first sleep writes the second step and the second sleep
    // ends the run.
    options.once = false;
    size_t next = 0;
    bool done = false;
    const auto write_next = [&] {
        const Step& step = steps[next++];
        clock_ms_ = step.at_ms;
        step.replace ? Replace(step.text) : Append(step.text);
    };
    if (!steps.empty()) {
        write_next();
    }
    options.sleep_ms = [&](int) {
        if (next < steps.size()) {
            write_next();
        } else {
            done = true;
        }
    };
    options.stop = [&done] { return done; };
    return usage::RunCollector(options).code;
}

usage::Database& HistoryTest::Db() {
    if (!db_) {
        usage::Status status;
        // Opened on first use and kept until TearDown.
        db_ = usage::OpenDatabase(target_, false, status, 50);
        EXPECT_TRUE(db_) << status.message;
    }
    return *db_;
}

int64_t HistoryTest::Count(const std::string& sql) {
    // Stays -1 when the query returns no row; otherwise it takes the first column of the last row.
    int64_t count = -1;
    const usage::Status result =
        Db().Run(sql, {}, [&count](const usage::SqlRow& row) { count = row.Int(0); });
    EXPECT_EQ(result.message, "");
    return count;
}

}  // namespace qavtest
