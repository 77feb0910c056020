// Usage history tests run against a real SQLite file and, where QAV_TEST_POSTGRES names a
// server (scripts/test-all.sh starts one), against a database of their own on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/usage/log_text.h"
#include "usage/history/collector.h"
#include "usage/history/database.h"

namespace qavtest {

enum class Backend { kSqlite, kPostgres };

std::string BackendName(const ::testing::TestParamInfo<Backend>& info);

// A log file written by the test, and a database collected into.
class HistoryTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A start-up block with these "%20s%20s%20d" model lines and this time text.
    static std::string Block(const std::string& time_text, const ModelTable& models);
    static std::string Request(const std::string& address, char command, const std::string& model,
                               bool success);
    void Append(const std::string& text);
    void Replace(const std::string& text);

    // Runs a collector over everything written so far, as a new process would; `fault` runs
    // once when the given line has been read.
    usage::Code Collect(const std::string& server = "office", const std::string& log = "");

    // What the server writes at a time: appended to the log, or the log replaced (a start).
    struct Step {
        int64_t at_ms;
        std::string text;
        bool replace = false;
    };
    // One collector that runs from the first step to the last, as one that runs all the time
    // does: each step is written while it waits for more, and it stops at the last step's time.
    usage::Code Follow(const std::vector<Step>& steps, const std::string& server = "office");
    usage::CollectorOptions Options(const std::string& server, const std::string& log);

    // A connection of the test's own.
    usage::Database& Db();
    int64_t Count(const std::string& sql);

    std::string log_;
    std::string target_;
    int64_t clock_ms_ = 1700000000000;
    std::string service_;  // the service the collectors ask about stops; none by default
    std::vector<std::string> said_;

  private:
    std::string postgres_admin_;
    std::string postgres_name_;
    std::unique_ptr<usage::Database> db_;
};

}  // namespace qavtest
