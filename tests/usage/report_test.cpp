/*
 * Checks that reports built from a recorded licence-server history give the hand-derived peaks,
 * averages, refusals, client rows and text, CSV and HTML output, on both SQLite and Postgres. The
 * fixture's SetUp feeds a scripted two-day log to the collector through Follow. Each test then
 * opens the history, prepares it and builds a report for a chosen step and window. Other tests
 * change the stored schema, either to a newer number or back to the first layout, and check that
 * preparing the history refuses it or upgrades it once. A last test, outside the fixture, checks
 * that period starts, labels and dates follow the local clock across daylight-saving changes.
 */
#include "usage/views/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "tests/support/scoped_env.h"
#include "tests/usage/history_fixture.h"
#include "usage/history/history.h"
#include "usage/views/report_html.h"
#include "usage/views/report_text.h"

namespace {

using qavtest::Backend;
using qavtest::HistoryTest;

// Milliseconds in an hour; every time in these tests is milliseconds since the epoch.
constexpr int64_t kHour = 3600000;

// Two days of one office, seen by the collector at known times (UTC):
//   day 1 09:00 A takes CAM, 09:30 B takes CAM, 10:00 C is refused CAM (2 seats),
//         11:00 A gives CAM back
//   day 2 06:00 B gives CAM back, 12:00 C takes CAE, 18:00 the server starts again,
//         20:00 E takes two CAM seats and gives them back, all seen at once
class ReportTest : public HistoryTest {
  protected:
    void SetUp() override {
        HistoryTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Local midnight of that date, which under the fixture's TZ=UTC is UTC midnight, so each
        // offset below is an hour of the UTC day.
        day1_ = usage::LocalDateToMs("2026-03-02");  // a Monday
        const std::vector<std::pair<std::string, int>> models = {{"CAM", 2}, {"CAE", 1}};
        // Each entry gives the collector's clock and the log text that appeared by then, so the
        // timeline must stay in time order. With two CAM seats, C's 10:00 request is refused
        // because A and B hold both seats. The unknown model at 43h is what later makes
        // unknown_name_requests equal 1.
        ASSERT_EQ(
            Follow({
                {At(0), Block("2026-03-02-Mon00:00:00", models), true},
                {At(9 * kHour), Request("10.0.0.1", '+', "CAM", true)},
                {At(9 * kHour + kHour / 2), Request("10.0.0.2", '+', "CAM", true)},
                {At(10 * kHour), Request("10.0.0.3", '+', "CAM", false)},
                {At(11 * kHour), Request("10.0.0.1", '-', "CAM", true)},
                {At(30 * kHour), Request("10.0.0.2", '-', "CAM", true)},
                {At(36 * kHour), Request("10.0.0.3", '+', "CAE", true)},
                {At(42 * kHour), Block("2026-03-03-Tue18:00:00", models), true},
                {At(43 * kHour), Request("10.0.0.9", '+', "NOPE", false)},
                // Read together, so seen at one time: two seats in use for no time.
                {At(44 * kHour),
                 Request("10.0.0.5", '+', "CAM", true) + Request("10.0.0.5", '+', "CAM", true) +
                     Request("10.0.0.5", '-', "CAM", true) + Request("10.0.0.5", '-', "CAM", true)},
                {At(48 * kHour), ""},  // the collector watched to the end
            }),
            usage::Code::kOk);
    }

    // Offsets count from day 1's midnight, so At(30 * kHour) is day 2 at 06:00 and At(44 * kHour)
    // is day 2 at 20:00.
    int64_t At(int64_t offset) const { return day1_ + offset; }

    // The window runs from day 1's midnight over the given number of days, and now is set to the
    // end of day 2, where the collector stopped watching. PrepareHistory runs before BuildReport.
    // If the database does not open, a failure is recorded and an empty report is returned.
    usage::Report Build(usage::ReportStep step, int days = 2) {
        usage::ReportOptions options;
        options.from_ms = day1_;
        options.to_ms = day1_ + days * 24 * kHour;
        options.now_ms = day1_ + 48 * kHour;
        options.step = step;
        usage::Status status;
        auto db = usage::OpenDatabase(target_, true, status);
        EXPECT_TRUE(db) << status.message;
        usage::Report report;
        if (db) {
            EXPECT_EQ(usage::PrepareHistory(*db, false).message, "");
            EXPECT_EQ(usage::BuildReport(*db, options, report).message, "");
        }
        return report;
    }

    // Finds a model by name with a linear search. If the name is missing, it records a failure and
    // returns a static empty report, so the caller still gets a valid reference and its later size
    // checks fail instead of reading through a dangling reference.
    static const usage::ModelReport& Model(const usage::Report& report, const std::string& name) {
        for (const usage::ModelReport& model : report.models) {
            if (model.model == name) {
                return model;
            }
        }
        static const usage::ModelReport none;
        ADD_FAILURE() << "no model " << name;
        return none;
    }

    // As a member, this is set when the fixture is constructed, before SetUp computes day1_. It is
    // restored when the fixture is destroyed.
    const qavtest::ScopedEnv utc_{"TZ", "UTC"};  // the times above are UTC
    int64_t day1_ = 0;
};

TEST_P(ReportTest, DaysHoldPeaksAveragesAndRefusals) {
    const usage::Report report = Build(usage::ReportStep::kDay);
    ASSERT_EQ(report.period_starts.size(), 2u);
    const usage::ModelReport& cam = Model(report, "CAM");
    ASSERT_EQ(cam.periods.size(), 2u);
    EXPECT_EQ(cam.seats, 2);
    // Day 1: one seat 09:00-09:30, two until 11:00, one to midnight: 16.5 seat-hours.
    EXPECT_EQ(cam.periods[0].peak, 2);
    // 0.5 h with one seat, plus 1.5 h with two (3 seat-hours), plus 13 h with one from 11:00 to
    // midnight, makes 16.5 seat-hours over 24 hours.
    EXPECT_DOUBLE_EQ(cam.periods[0].Average(), 16.5 / 24);
    // Day 1 holds A's take, B's take, C's refused take and A's give-back, which makes 4 requests.
    EXPECT_EQ(cam.periods[0].Requests(), 4);
    EXPECT_EQ(cam.periods[0].refused, 1);
    // The share is refusals over take attempts (1 of 3), not over all 4 requests.
    EXPECT_DOUBLE_EQ(cam.periods[0].RefusalShare(), 1.0 / 3);
    // Day 2: the seat held over night until 06:00, and two for no time at 20:00.
    EXPECT_EQ(cam.periods[1].peak, 2);
    // B's seat from 00:00 to 06:00 gives 6 seat-hours. E's two seats at 20:00 add to the peak but
    // add no time.
    EXPECT_DOUBLE_EQ(cam.periods[1].Average(), 6.0 / 24);
    EXPECT_EQ(cam.total.peak, 2);
    // 4 on day 1, plus 5 on day 2: B's give-back and E's four lines. C's CAE take and the unknown
    // model are not CAM's.
    EXPECT_EQ(cam.total.Requests(), 9);
    // CAE is held from 12:00 until the server starts again at 18:00.
    const usage::ModelReport& cae = Model(report, "CAE");
    // The restart at 18:00 ends the hold begun at 12:00, giving 6 seat-hours on day 2.
    EXPECT_DOUBLE_EQ(cae.periods[1].Average(), 6.0 / 24);
    EXPECT_EQ(cae.periods[1].peak, 1);
    EXPECT_EQ(report.unknown_name_requests, 1);

    // The clients are .1, .2, .3, .5 and .9, counting the one that asked for an unknown model. The
    // index checks below rely on them being listed in address order.
    ASSERT_EQ(report.clients.size(), 5u);
    EXPECT_EQ(report.clients[0].address, "10.0.0.1");
    EXPECT_EQ(report.clients[0].peak_held,
              (std::vector<std::pair<std::string, int64_t>>{{"CAM", 1}}));
    EXPECT_EQ(report.clients[2].address, "10.0.0.3");
    EXPECT_EQ(report.clients[2].refusals, 1);
}

TEST_P(ReportTest, HoursAndTheHeatMapFollowTheSteps) {
    const usage::Report report = Build(usage::ReportStep::kHour);
    const usage::ModelReport& cam = Model(report, "CAM");
    // Two days of hourly periods make 48.
    ASSERT_EQ(cam.periods.size(), 48u);
    const struct {
        int hour;
        int64_t peak;
        double average;
    } hours[] = {{8, 0, 0},  {9, 2, 1.5}, {10, 2, 2}, {11, 1, 1}, {12, 1, 1},
                 {23, 1, 1}, {29, 1, 1},  {30, 0, 0}, {44, 2, 0}, {47, 0, 0}};
    for (const auto& h : hours) {
        SCOPED_TRACE(h.hour);
        EXPECT_EQ(cam.periods[h.hour].peak, h.peak);
        EXPECT_DOUBLE_EQ(cam.periods[h.hour].Average(), h.average);
    }
    // The heat map is indexed by weekday, with Monday first, and then by hour of day, averaging
    // that hour across the window.
    EXPECT_DOUBLE_EQ(cam.heat[0][9], 1.5);  // Monday 09:00
    EXPECT_DOUBLE_EQ(cam.heat[1][5], 1);    // Tuesday 05:00
    EXPECT_DOUBLE_EQ(cam.heat[1][9], 0);

    // Weeks and months gather the same hours.
    for (usage::ReportStep step : {usage::ReportStep::kWeek, usage::ReportStep::kMonth}) {
        const usage::Report gathered = Build(step);
        const usage::ModelReport& model = Model(gathered, "CAM");
        ASSERT_EQ(model.periods.size(), 1u);
        // The two days fall in one week and one month, so each step gives one period: 16.5 + 6 =
        // 22.5 seat-hours over 48 hours.
        EXPECT_DOUBLE_EQ(model.periods[0].Average(), 22.5 / 48);
        EXPECT_EQ(model.periods[0].Requests(), 9);
    }
}

TEST_P(ReportTest, ServersAreKeptApartAndCanBeChosen) {
    // A second log, from a server collected as "branch", has CAM with 7 seats and one take. It is
    // collected at day 1, 20:00.
    const std::string other = log_ + ".other";
    qavtest::WriteFileBytes(other, Block("2026-03-02-Mon00:00:00", {{"CAM", 7}}) +
                                       Request("10.1.0.1", '+', "CAM", true));
    clock_ms_ = day1_ + 20 * kHour;
    ASSERT_EQ(Collect("branch", other), usage::Code::kOk);
    const usage::Report both = Build(usage::ReportStep::kDay);
    // Office's CAM and CAE plus branch's CAM: the same model name on two servers stays two rows,
    // and the title carries the server name.
    EXPECT_EQ(both.models.size(), 3u);
    EXPECT_EQ(usage::ModelTitle(both, both.models[0]), "branch CAM");

    usage::Status status;
    auto db = usage::OpenDatabase(target_, true, status);
    ASSERT_TRUE(db) << status.message;
    usage::ReportOptions options;
    options.from_ms = day1_;
    options.to_ms = day1_ + 48 * kHour;
    options.now_ms = options.to_ms;
    // Only branch's rows, runs and clients go into this report.
    options.server = "branch";
    usage::Report one;
    ASSERT_EQ(usage::BuildReport(*db, options, one).message, "");
    ASSERT_EQ(one.models.size(), 1u);
    EXPECT_EQ(one.models[0].seats, 7);
    EXPECT_EQ(one.models[0].total.taken, 1);
    EXPECT_EQ(one.clients.size(), 1u);
}

TEST_P(ReportTest, TextCsvAndHtmlShowTheFigures) {
    const usage::Report report = Build(usage::ReportStep::kDay);
    const std::string table = usage::ReportTable(report);
    // On day 1 the average is 0.69 (16.5/24 rounded), which is 34.4% of 2 seats. Both seats were
    // in use for 1.5 of 24 hours, or 6.2%. There were 4 requests and 1 refusal, which is 33.3% of
    // the takes.
    EXPECT_NE(
        table.find(
            "  2026-03-02           24h00m       2       2     2     2      0.69   34.4%     6.2%"
            "         4         1     33.3%"),
        std::string::npos)
        << table;
    const std::string csv = usage::ReportCsv(report);
    // Both seats in use 09:30-11:00: at the limit for 1.5 of 24 hours.
    EXPECT_NE(
        csv.find("office,CAM,2026-03-02,2,2,0.688,0.3438,4,2,1,0.3333,1,0,0.0625,2,2,24.000,0\n"),
        std::string::npos)
        << csv;
    // C held CAE from 12:00 until the server started again at 18:00, and was refused CAM:
    // each model's row has that model's figures.
    EXPECT_NE(usage::ClientsCsv(report).find("office,10.0.0.3,1,0,CAE,1,,6.000\n"
                                             "office,10.0.0.3,1,1,CAM,0,,0.000\n"),
              std::string::npos)
        << usage::ClientsCsv(report);

    const std::string html = usage::ReportHtml(report);
    const auto count = [&html](const std::string& what) { return qavtest::CountOf(html, what); };
    // Each count is per model per day, and the HTML holds two models and two days.
    EXPECT_EQ(count("class=\"use-point\""), 2u * 2);  // two models, two days
    EXPECT_EQ(count("class=\"bar-peak\""), 2u * 2);
    EXPECT_EQ(count("class=\"bar-refused\""), 2u * 2);
    // Monday and Tuesday were watched; the other days of the week show no data (one more
    // cell each is the key's).
    EXPECT_EQ(count("class=\"heat-cell\""), 2u * 2 * 24);
    // Per model, five unwatched weekdays have 24 cells each, plus one key cell.
    EXPECT_EQ(count("class=\"heat-none\""), 2u * (5 * 24 + 1));
    EXPECT_EQ(count("class=\"heat-key\""), 2u * 5);
    // The runs are the start at day 1 00:00 and the restart at day 2 18:00.
    EXPECT_EQ(count("class=\"run-start\""), 2u * 2 * 2);  // two runs, two charts, two models
    // The HTML must render without any script.
    EXPECT_EQ(count("<script"), 0u);
    // All five characters that are special in HTML text or attributes are escaped.
    EXPECT_EQ(usage::HtmlText("<b a=\"1\">&'"), "&lt;b a=&quot;1&quot;&gt;&amp;&#39;");
}

TEST_P(ReportTest, NewerOrMissingHistoriesAreRefused) {
    // A schema number above the one this code knows makes PrepareHistory refuse the history as
    // newer.
    ASSERT_EQ(Db().Run("UPDATE qav_meta SET value = '9' WHERE name = 'schema'").message, "");
    usage::Status status;
    auto db = usage::OpenDatabase(target_, true, status);
    ASSERT_TRUE(db) << status.message;
    const usage::Status newer = usage::PrepareHistory(*db, false);
    EXPECT_EQ(newer.code, usage::Code::kNewerHistory);
    EXPECT_NE(newer.message.find("newer version"), std::string::npos) << newer.message;
    // Only SQLite opens files by path. A missing file and a plain text file must both fail to
    // open, and the second gives a message.
    if (GetParam() == Backend::kSqlite) {
        auto none = usage::OpenDatabase(target_ + ".missing", true, status);
        EXPECT_FALSE(none);
        qavtest::WriteFileBytes(target_ + ".text", "not a database at all, just some words\n");
        auto text = usage::OpenDatabase(target_ + ".text", true, status);
        EXPECT_FALSE(text);
        EXPECT_NE(status.message.find("not a database"), std::string::npos) << status.message;
    }
}

// A history written by the first version: its runs learn how they ended and the time each
// was followed becomes a watch, in place, once; a reader that may not write is told.
TEST_P(ReportTest, AVersionOneHistoryIsBroughtUpToDateInPlace) {
    usage::Database& db = Db();
    const bool pg = GetParam() == Backend::kPostgres;
    // Drops the current tables so the first version's layout can be written by hand below.
    for (const char* table : {"qav_watches", "qav_hosts", "qav_requests", "qav_run_models",
                              "qav_runs", "qav_collectors", "qav_meta"}) {
        ASSERT_EQ(db.Run(std::string("DROP TABLE ") + table).message, "");
    }
    // SQLite and Postgres spell an auto-numbered key differently.
    const std::string id = pg ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY";
    for (const std::string& statement : std::vector<std::string>{
             "CREATE TABLE qav_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL)",
             "CREATE TABLE qav_runs (id " + id +
                 ", server TEXT NOT NULL, log_path TEXT NOT NULL, computer TEXT NOT NULL,"
                 " started_text TEXT NOT NULL, started_ms BIGINT NOT NULL, seen_ms BIGINT NOT "
                 "NULL, ended_ms BIGINT)",
             "CREATE TABLE qav_run_models (run_id BIGINT NOT NULL, model TEXT NOT NULL,"
             " seats BIGINT NOT NULL, PRIMARY KEY (run_id, model))",
             "CREATE TABLE qav_requests (id " + id +
                 ", run_id BIGINT NOT NULL, seen_ms BIGINT NOT NULL, client TEXT NOT NULL,"
                 " command TEXT NOT NULL, model TEXT NOT NULL, outcome SMALLINT NOT NULL,"
                 " in_use BIGINT, held BIGINT)",
             "CREATE TABLE qav_collectors (server TEXT PRIMARY KEY, log_path TEXT NOT NULL,"
             " run_id BIGINT, block_hash TEXT NOT NULL, read_to BIGINT NOT NULL)",
             "INSERT INTO qav_meta VALUES ('schema', '1')",
             // Followed from 00:00 to the next start at 12:00, then from 12:00 to its last
             // line at 15:00.
             "INSERT INTO qav_runs (server, log_path, computer, started_text, started_ms,"
             " seen_ms, ended_ms) VALUES ('office', 'a.log', 'PC', 't', " +
                 std::to_string(day1_) + ", " + std::to_string(day1_) + ", " +
                 std::to_string(day1_ + 12 * kHour) + "), ('office', 'a.log', 'PC', 't', " +
                 std::to_string(day1_ + 12 * kHour) + ", " + std::to_string(day1_ + 12 * kHour) +
                 ", NULL)",
             "INSERT INTO qav_run_models VALUES (1, 'CAM', 2), (2, 'CAM', 2)",
             "INSERT INTO qav_requests (run_id, seen_ms, client, command, model, outcome,"
             " in_use, held) VALUES (2, " +
                 std::to_string(day1_ + 15 * kHour) + ", '10.0.0.1', '+', 'CAM', 1, 1, 1)",
         }) {
        ASSERT_EQ(db.Run(statement).message, "") << statement;
    }
    // Run on SQLite only: preparing without leave to write reports the history as older instead of
    // upgrading it.
    if (!pg) {
        usage::Status status;
        auto reader = usage::OpenDatabase(target_, true, status);
        ASSERT_TRUE(reader) << status.message;
        EXPECT_EQ(usage::PrepareHistory(*reader, false).code, usage::Code::kOlderHistory);
    }
    // The upgrade marks run 1 as ended by a restart, because the next run began, and leaves run 2
    // open. It turns each run's followed time into a closed watch; run 2's watch ends at its last
    // request, 15:00.
    ASSERT_EQ(usage::PrepareHistory(db, true).message, "");
    EXPECT_EQ(Count("SELECT value FROM qav_meta WHERE name = 'schema'"), usage::kSchemaVersion);
    EXPECT_EQ(Count("SELECT ended_how FROM qav_runs WHERE id = 1"),
              static_cast<int>(usage::RunEnd::kRestarted));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_runs WHERE id = 2 AND ended_how IS NULL"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_watches WHERE closed = 1"), 2);
    EXPECT_EQ(Count("SELECT MAX(to_ms) FROM qav_watches"), day1_ + 15 * kHour);
    // A second upgrade adds no watches.
    ASSERT_EQ(usage::PrepareHistory(db, true).message, "");  // once only
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_watches"), 2);
    const usage::Report report = Build(usage::ReportStep::kDay, 1);
    ASSERT_EQ(report.models.size(), 1u);
    // Day 1 counts only the watched 00:00-12:00 and 12:00-15:00, which is 15 hours.
    EXPECT_EQ(report.models[0].periods[0].length_ms, 15 * kHour);
}

INSTANTIATE_TEST_SUITE_P(Databases, ReportTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qavtest::BackendName);

}  // namespace

namespace {

// Where the clocks change, days last 23 or 25 hours and the periods still start at midnight.
TEST(ReportPeriods, FollowTheLocalClockAcrossItsChanges) {
    // Berlin leaves summer time in the night to 25 October 2026, so one local day has 25 hours.
    const qavtest::ScopedEnv berlin("TZ", "Europe/Berlin");
    const int64_t from = usage::LocalDateToMs("2026-10-24");
    const std::vector<int64_t> days =
        usage::PeriodStarts(from, usage::LocalDateToMs("2026-10-27"), usage::ReportStep::kDay);
    ASSERT_EQ(days.size(), 3u);
    EXPECT_EQ(days[1] - days[0], 24 * kHour);
    EXPECT_EQ(days[2] - days[1], 25 * kHour);  // summer time ends in the night to the 25th
    EXPECT_EQ(usage::NextLocalMidnight(days[1]), days[2]);
    EXPECT_EQ(usage::PeriodLabel(days[2], usage::ReportStep::kDay), "2026-10-26");
    const std::vector<int64_t> weeks =
        usage::PeriodStarts(from, usage::LocalDateToMs("2026-11-10"), usage::ReportStep::kWeek);
    // 24 October is a Saturday, so the periods start on the 24th, then on the Mondays 26 October,
    // 2 November and 9 November, before the end on the 10th.
    ASSERT_EQ(weeks.size(), 4u);  // cut at the start, then from each Monday
    EXPECT_EQ(usage::PeriodLabel(weeks[1], usage::ReportStep::kDay), "2026-10-26");
    EXPECT_EQ(usage::PeriodLabel(weeks[1], usage::ReportStep::kWeek), "2026-W44");
    // Ninety days from 24 October reach January, which gives periods in October, November,
    // December and January.
    EXPECT_EQ(usage::PeriodStarts(from, from + 90 * 24 * kHour, usage::ReportStep::kMonth).size(),
              4u);
    // An out-of-range month or day gives -1 instead of rolling over into the next month.
    EXPECT_EQ(usage::LocalDateToMs("2026-13-01"), -1);
    EXPECT_EQ(usage::LocalDateToMs("2026-02-30"), -1);  // never moved on to March
    EXPECT_EQ(usage::LocalDateToMs("2026-04-31"), -1);
    // 2028 is a leap year, so 29 February is a valid date.
    EXPECT_EQ(usage::PeriodLabel(usage::LocalDateToMs("2028-02-29"), usage::ReportStep::kDay),
              "2028-02-29");
    EXPECT_EQ(usage::LocalDateToMs("yesterday"), -1);
}

}  // namespace
