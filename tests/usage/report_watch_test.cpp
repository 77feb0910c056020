// Reports of a server that did not simply run all the time: a stop the collector saw, a time
// no collector watched, and a run across midnight, each with times known to the minute.
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/standin_service.h"
#include "tests/usage/history_fixture.h"
#include "usage/history/history.h"
#include "usage/views/report.h"
#include "usage/views/report_html.h"
#include "usage/views/report_text.h"

namespace {

using qavtest::Backend;
using qavtest::HistoryTest;

constexpr int64_t kHour = 3600000;

// One day of CAM (2 seats), UTC:
//   08:00 A takes, 09:00 B takes (every seat in use), 09:30 C is refused,
//   10:00 the service stops (a collector sees it) and starts again at 11:00,
//   12:00 A takes, 12:30 C is refused while a seat is free (the server's seat policy),
//   13:00-16:00 no collector runs: B takes at 14:00, read at 16:00,
//   23:00 A gives back; the collector watches on to 02:00 the next day.
class ReportWatchTest : public HistoryTest {
  protected:
    void SetUp() override {
        HistoryTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        day_ = usage::LocalDateToMs("2026-03-02");
        const qavtest::ModelTable cam = {{"CAM", 2}};
        ASSERT_EQ(Follow({{At(0), Block("2026-03-02-Mon00:00:00", cam), true},
                          {At(8 * kHour), Request("10.0.0.1", '+', "CAM", true)},
                          {At(9 * kHour), Request("10.0.0.2", '+', "CAM", true)},
                          {At(9 * kHour + kHour / 2), Request("10.0.0.3", '+', "CAM", false)},
                          {At(10 * kHour), ""}}),
                  usage::Code::kOk);
        {
            const qavtest::StoppedService stopped(qavtest::ScratchDir() + "watch_service_root",
                                                  "QavlinServer");
            ASSERT_TRUE(stopped.installed());
            service_ = "QavlinServer";
            ASSERT_EQ(Follow({{At(10 * kHour), ""}, {At(11 * kHour), ""}}), usage::Code::kOk);
            service_.clear();
        }
        ASSERT_EQ(Follow({{At(11 * kHour), Block("2026-03-02-Mon11:00:00", cam), true},
                          {At(12 * kHour), Request("10.0.0.1", '+', "CAM", true)},
                          {At(12 * kHour + kHour / 2), Request("10.0.0.3", '+', "CAM", false)},
                          {At(13 * kHour), ""}}),
                  usage::Code::kOk);
        clock_ms_ = At(14 * kHour);
        Append(Request("10.0.0.2", '+', "CAM", true));
        ASSERT_EQ(Follow({{At(16 * kHour), ""},
                          {At(23 * kHour), Request("10.0.0.1", '-', "CAM", true)},
                          {At(26 * kHour), ""}}),
                  usage::Code::kOk);
    }

    int64_t At(int64_t offset) const { return day_ + offset; }

    usage::Report Build(usage::ReportStep step) {
        usage::ReportOptions options;
        options.from_ms = day_;
        options.to_ms = day_ + 48 * kHour;
        options.now_ms = At(26 * kHour);
        options.step = step;
        usage::Status status;
        auto db = usage::OpenDatabase(target_, true, status);
        usage::Report report;
        EXPECT_TRUE(db) << status.message;
        if (db) {
            EXPECT_EQ(usage::BuildReport(*db, options, report).message, "");
        }
        EXPECT_EQ(report.models.size(), 1u);
        return report;
    }

    const qavtest::ScopedEnv utc_{"TZ", "UTC"};
    int64_t day_ = 0;
};

TEST_P(ReportWatchTest, DaysLeaveOutWhatWasNotWatched) {
    const usage::Report report = Build(usage::ReportStep::kDay);
    ASSERT_EQ(report.models.size(), 1u);
    const usage::ModelReport& cam = report.models[0];
    ASSERT_EQ(cam.periods.size(), 2u);
    const usage::PeriodFigures& day1 = cam.periods[0];
    // 21 hours watched; the stop gave the seats back at 10:00, the three hours no collector
    // ran are left out.
    EXPECT_EQ(day1.length_ms, 21 * kHour);
    EXPECT_DOUBLE_EQ(day1.Average(), 19.0 / 21);
    EXPECT_EQ(day1.peak, 2);
    EXPECT_EQ(day1.full_ms, 8 * kHour);              // 09:00-10:00 and 16:00-23:00
    EXPECT_EQ(day1.refused, 1);                      // 09:30, no seat free
    EXPECT_EQ(day1.refused_by_policy, 1);            // 12:30, a seat was free
    EXPECT_DOUBLE_EQ(day1.RefusalShare(), 1.0 / 5);  // of the attempts the policy let through
    EXPECT_EQ(day1.LevelNotExceeded(0.45), 0);       // 10 of 21 hours with none in use
    EXPECT_EQ(day1.LevelNotExceeded(0.5), 1);
    EXPECT_EQ(day1.LevelNotExceeded(0.95), 2);
    const usage::PeriodFigures& day2 = cam.periods[1];
    EXPECT_EQ(day2.length_ms, 2 * kHour);  // watched to 02:00, which is now
    EXPECT_DOUBLE_EQ(day2.Average(), 1.0);
    EXPECT_EQ(cam.total.length_ms, 23 * kHour);
    EXPECT_DOUBLE_EQ(cam.total.Average(), 21.0 / 23);

    ASSERT_EQ(report.clients.size(), 3u);
    EXPECT_DOUBLE_EQ(report.clients[0].seat_ms, 10.0 * kHour);
    EXPECT_DOUBLE_EQ(report.clients[1].seat_ms, 11.0 * kHour);
    EXPECT_DOUBLE_EQ(report.clients[2].seat_ms, 0.0);
    EXPECT_EQ(report.clients[2].refusals, 2);  // both, whatever refused them

    const std::string html = usage::ReportHtml(report);
    EXPECT_EQ(qavtest::CountOf(html, "class=\"bar-policy\""), 2u);  // a bar a day with data
    EXPECT_NE(html.find("refused by the policy"), std::string::npos);
}

TEST_P(ReportWatchTest, HoursShowNoDataAndTheRunsAndGaps) {
    const usage::Report report = Build(usage::ReportStep::kHour);
    ASSERT_EQ(report.models.size(), 1u);
    const auto& hours = report.models[0].periods;
    ASSERT_EQ(hours.size(), 48u);
    const struct {
        int hour;
        bool data;
        double average;
        int64_t full_ms;
    } expected[] = {
        {7, true, 0, 0},  {8, true, 1, 0},   {9, true, 2, kHour}, {10, true, 0, 0},
        {12, true, 1, 0}, {13, false, 0, 0}, {15, false, 0, 0},   {16, true, 2, kHour},
        {23, true, 1, 0}, {25, true, 1, 0},  {26, false, 0, 0},   {47, false, 0, 0},
    };
    for (const auto& hour : expected) {
        SCOPED_TRACE(hour.hour);
        EXPECT_EQ(hours[hour.hour].HasData(), hour.data);
        EXPECT_DOUBLE_EQ(hours[hour.hour].Average(), hour.average);
        EXPECT_EQ(hours[hour.hour].full_ms, hour.full_ms);
    }

    ASSERT_EQ(report.runs.size(), 2u);
    EXPECT_EQ(report.runs[0].started_ms, At(0));
    EXPECT_EQ(report.runs[0].ended_ms, At(10 * kHour));
    EXPECT_EQ(report.runs[0].ended_how, static_cast<int>(usage::RunEnd::kStopped));
    EXPECT_EQ(report.runs[1].started_ms, At(11 * kHour));
    EXPECT_EQ(report.runs[1].ended_ms, -1);
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_EQ(report.gaps[0].from_ms, At(13 * kHour));
    EXPECT_EQ(report.gaps[0].to_ms, At(16 * kHour));
    EXPECT_EQ(report.gaps[0].caught_up, 1);
    ASSERT_EQ(report.notes.size(), 1u);  // the collectors without a service cannot see stops
    EXPECT_NE(report.notes[0].find("stops of office cannot be seen"), std::string::npos);
}

TEST_P(ReportWatchTest, OutputsSayNoDataAndListTheRunsAndTheGaps) {
    const usage::Report report = Build(usage::ReportStep::kHour);
    const std::string table = usage::ReportTable(report);
    for (const char* line : {
             "  2026-03-02 14:00          -       2 no data\n",
             "  2026-03-02 09:00      1h00m       2       2     2     2      2.00  100.0%   100.0%"
             "         2         1     50.0%         0\n",
             "  all                  23h00m       2       2     2     2      0.91   45.7%    34.8%"
             "         7         1     20.0%         1\n",
             "office           2026-03-02 00:00:00  2026-03-02 10:00:00  stopped\n",
             "office           2026-03-02 11:00:00  -                    going on\n",
             "no collector watched office from 2026-03-02 13:00:00 to 2026-03-02 16:00:00: no "
             "data (1 line written meanwhile stored at its end)\n",
             "office           10.0.0.2           -                                2         0 "
             "      11.00  CAM 1\n",
         }) {
        EXPECT_NE(table.find(line), std::string::npos) << line << "\n" << table;
    }
    const std::string csv = usage::ReportCsv(report);
    EXPECT_NE(csv.find("\noffice,CAM,2026-03-02 14:00,2,,,,,,,,,,,,,0,\n"), std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\noffice,CAM,2026-03-02 10:00,2,0,0.000,0.0000,0,0,0,0.0000,0,0,0.0000,0,0,"
                       "1.000,0\n"),
              std::string::npos)
        << csv;
}

INSTANTIATE_TEST_SUITE_P(Databases, ReportWatchTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qavtest::BackendName);

}  // namespace
