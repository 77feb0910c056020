// Reports of generated histories: runs of a server with stops seen and unseen, restarts,
// times no collector watched (some of seconds), lines caught up after them. Whatever the
// history, no figure of a report may contradict another, and every line the collectors could
// read is counted once.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <sstream>

#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/standin_service.h"
#include "tests/usage/history_fixture.h"
#include "usage/calendar.h"
#include "usage/history/history.h"
#include "usage/views/report.h"
#include "usage/views/report_html.h"
#include "usage/views/report_text.h"

namespace {

using qavtest::Backend;
using qavtest::HistoryTest;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

enum class Kind {
    kWatch,    // a collector watches; the server starts first where it is not running
    kStopped,  // a collector watches the service stopped (the server stops where it ran)
    kGap,      // no collector watches; the server may stop or start again meanwhile
};

struct Phase {
    Kind kind;
    int64_t length_ms;
    int requests;
    bool restart = false;  // in a gap: the server starts again (a new block) meanwhile
};

// What the report must count: the lines a collector read, by what they did.
struct Counts {
    int64_t taken = 0, refused = 0, given_back = 0, give_back_refused = 0, by_policy = 0,
            unknown = 0;
    void Add(const Counts& other) {
        taken += other.taken;
        refused += other.refused;
        given_back += other.given_back;
        give_back_refused += other.give_back_refused;
        by_policy += other.by_policy;
        unknown += other.unknown;
    }
};

// The server as the generator runs it: its table and who holds what.
class Server {
  public:
    Server(std::mt19937& random, bool holders_give_back)
        : random_(random), holders_give_back_(holders_give_back) {}

    void Start() {
        in_use_ = {0, 0};
        held_.clear();
    }

    // A request line as the server writes it, counted in `counts`.
    std::string Request(Counts& counts) {
        const std::string client = "10.0.0." + std::to_string(1 + Pick(4));
        if (Pick(12) == 0) {
            ++counts.unknown;
            return qavtest::RequestLineText(client, '+', "NOPE", false);
        }
        const int m = Pick(2);
        const std::string& name = kTable[m].first;
        if (Pick(100) < 55) {
            const bool free = in_use_[m] < kTable[m].second;
            const bool policy = free && Pick(8) == 0;
            if (free && !policy) {
                ++in_use_[m];
                ++held_[{client, m}];
                ++counts.taken;
            } else {
                ++(policy ? counts.by_policy : counts.refused);
            }
            return qavtest::RequestLineText(client, '+', name, free && !policy);
        }
        std::string giver = client;
        if (holders_give_back_) {
            for (const auto& entry : held_) {
                if (entry.first.second == m && entry.second > 0 && Pick(2) == 0) {
                    giver = entry.first.first;
                }
            }
            for (const auto& entry : held_) {
                if (held_[{giver, m}] <= 0 && entry.first.second == m && entry.second > 0) {
                    giver = entry.first.first;
                }
            }
        }
        const bool success = in_use_[m] > 0;
        if (success) {
            --in_use_[m];
            --held_[{giver, m}];
            ++counts.given_back;
        } else {
            ++counts.give_back_refused;
        }
        return qavtest::RequestLineText(giver, '-', name, success);
    }

    static const qavtest::ModelTable kTable;

  private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    std::mt19937& random_;
    bool holders_give_back_;
    std::vector<int> in_use_{0, 0};
    std::map<std::pair<std::string, int>, int> held_;
};

const qavtest::ModelTable Server::kTable = {{"CAM", 2}, {"CAE", 3}};

std::string BlockTime(int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%a%H:%M:%S", &utc);
    return text;
}

std::vector<Phase> RandomPhases(std::mt19937& random) {
    const int64_t lengths[] = {2 * kSecond,  30 * kSecond, 90 * kSecond,
                               17 * kMinute, 50 * kMinute, 3 * kHour};
    std::vector<Phase> phases = {{Kind::kWatch, 20 * kMinute, 3}};
    const int count = std::uniform_int_distribution<int>(4, 12)(random);
    for (int i = 0; i < count; ++i) {
        Phase phase{static_cast<Kind>(std::uniform_int_distribution<int>(0, 2)(random)),
                    lengths[std::uniform_int_distribution<int>(0, 5)(random)],
                    std::uniform_int_distribution<int>(0, 6)(random)};
        phase.restart = phase.kind == Kind::kGap && random() % 3 == 0;
        phases.push_back(phase);
    }
    return phases;
}

class ReportPropertyTest : public HistoryTest {
  protected:
    // Plays the phases from a day's start; `read` gets the lines the collectors could read.
    void Play(const std::vector<Phase>& phases, std::mt19937& random, bool holders_give_back) {
        Server server(random, holders_give_back);
        bool running = false;
        Counts pending;  // written while no collector watched, not read yet
        int64_t t = start_;
        for (const Phase& phase : phases) {
            const int64_t step = phase.length_ms / (phase.requests + 1);
            std::vector<Step> steps;
            if (phase.kind == Kind::kGap) {
                for (int i = 0; i < phase.requests && running; ++i) {
                    clock_ms_ = t + (i + 1) * step;
                    Append(server.Request(pending));
                }
                if (phase.restart) {
                    pending = Counts{};  // the start empties the log
                    server.Start();
                    Replace(Block(BlockTime(t + phase.length_ms / 2), Server::kTable));
                    running = true;
                } else if (running && random() % 3 == 0) {
                    running = false;  // a stop: the next collector finds the service stopped
                    stopped_in_gap_ = true;
                }
            } else if (phase.kind == Kind::kStopped) {
                running = false;
                read_.Add(pending);
                pending = Counts{};
                const qavtest::StoppedService stopped(
                    qavtest::ScratchDir() + "property_service_root", "QavlinServer");
                ASSERT_TRUE(stopped.installed());
                service_ = "QavlinServer";
                ASSERT_EQ(Follow({{t, ""}, {t + phase.length_ms, ""}}), usage::Code::kOk);
                service_.clear();
                stopped_in_gap_ = false;
            } else {
                if (!running || stopped_in_gap_) {
                    pending = Counts{};
                    server.Start();
                    steps.push_back({t, Block(BlockTime(t), Server::kTable), true});
                    running = true;
                    stopped_in_gap_ = false;
                } else {
                    steps.push_back({t, ""});
                }
                read_.Add(pending);
                pending = Counts{};
                for (int i = 0; i < phase.requests; ++i) {
                    steps.push_back({t + (i + 1) * step, server.Request(read_)});
                }
                steps.push_back({t + phase.length_ms, ""});
                ASSERT_EQ(Follow(steps), usage::Code::kOk);
            }
            t += phase.length_ms;
        }
        end_ = t;
    }

    usage::Report Build(usage::ReportStep step) {
        usage::ReportOptions options;
        options.from_ms = start_;
        options.to_ms = start_ + 3 * 24 * kHour;
        options.now_ms = end_;
        options.step = step;
        usage::Report report;
        EXPECT_EQ(usage::BuildReport(Db(), options, report).message, "");
        return report;
    }

    // Every check that can be made of one report; "" when all hold.
    std::string Contradictions(const usage::Report& report, bool holders_give_back) {
        std::ostringstream out;
        Counts counted;
        double model_area = 0;
        for (const usage::ModelReport& model : report.models) {
            for (const usage::PeriodFigures& p : model.periods) {
                const std::string at =
                    model.model + " at " + usage::PeriodLabel(p.start_ms, usage::ReportStep::kHour);
                const int64_t p95 = p.LevelNotExceeded(0.95);
                const int64_t p99 = p.LevelNotExceeded(0.99);
                if (!(p95 <= p99 && p99 <= p.peak && p.peak <= model.seats)) {
                    out << at << ": 95% " << p95 << ", 99% " << p99 << ", peak " << p.peak
                        << ", seats " << model.seats << "\n";
                }
                if (p.Average() > static_cast<double>(p.peak) + 1e-9) {
                    out << at << ": average " << p.Average() << " above peak " << p.peak << "\n";
                }
                if (p.full_ms > p.length_ms || p.length_ms < 0) {
                    out << at << ": at the limit " << p.full_ms << " ms of " << p.length_ms
                        << " ms watched\n";
                }
                if (!p.HasData() && (p.area != 0 || p.full_ms != 0)) {
                    out << at << ": seat-time " << p.area << " in a time nobody watched\n";
                }
            }
            counted.Add({model.total.taken, model.total.refused, model.total.given_back,
                         model.total.give_back_refused, model.total.refused_by_policy, 0});
            model_area += model.total.area;
        }
        counted.unknown = report.unknown_name_requests;
        const auto differ = [&out](const char* what, int64_t got, int64_t want) {
            if (got != want) {
                out << what << ": " << got << " counted, " << want << " read\n";
            }
        };
        differ("taken", counted.taken, read_.taken);
        differ("refused", counted.refused, read_.refused);
        differ("given back", counted.given_back, read_.given_back);
        differ("give-backs refused", counted.give_back_refused, read_.give_back_refused);
        differ("refused by policy", counted.by_policy, read_.by_policy);
        differ("unknown names", counted.unknown, read_.unknown);
        int64_t client_requests = 0;
        double client_area = 0;
        for (const usage::ClientReport& client : report.clients) {
            client_requests += client.requests;
            client_area += client.seat_ms;
            usage::ClientReport::PerModel sum;
            for (const usage::ClientReport::PerModel& model : client.per_model) {
                sum.requests += model.requests;
                sum.refusals += model.refusals;
                sum.seat_ms += model.seat_ms;
            }
            if (sum.requests != client.requests || sum.refusals != client.refusals ||
                std::abs(sum.seat_ms - client.seat_ms) > 1e-3) {
                out << client.address << ": its models' figures do not add up to its own\n";
            }
        }
        differ("the clients' requests", client_requests,
               read_.taken + read_.refused + read_.given_back + read_.give_back_refused +
                   read_.by_policy + read_.unknown);
        // A seat given back by an address that holds none still counts to the one that took
        // it: only where every give-back comes from a holder must the sums agree.
        const bool agree = holders_give_back ? std::abs(client_area - model_area) < 1e-3
                                             : client_area >= model_area - 1e-3;
        if (!agree) {
            out << "the clients' seat-time " << client_area << " against the models' " << model_area
                << "\n";
        }
        return out.str();
    }

    void Check(const std::vector<Phase>& phases, uint32_t seed, bool holders_give_back) {
        std::mt19937 random(seed);
        Play(phases.empty() ? RandomPhases(random) : phases, random, holders_give_back);
        const usage::Report hours = Build(usage::ReportStep::kHour);
        const usage::Report days = Build(usage::ReportStep::kDay);
        EXPECT_EQ(Contradictions(hours, holders_give_back), "") << "seed " << seed;
        EXPECT_EQ(Contradictions(days, holders_give_back), "") << "seed " << seed;
        // The same history in hours and in days adds up to the same.
        ASSERT_EQ(hours.models.size(), days.models.size());
        for (size_t m = 0; m < hours.models.size(); ++m) {
            const usage::PeriodFigures& h = hours.models[m].total;
            const usage::PeriodFigures& d = days.models[m].total;
            EXPECT_NEAR(h.area, d.area, 1e-3) << "seed " << seed;
            EXPECT_EQ(h.length_ms, d.length_ms) << "seed " << seed;
            EXPECT_EQ(h.full_ms, d.full_ms) << "seed " << seed;
            EXPECT_EQ(h.peak, d.peak) << "seed " << seed;
        }
    }

    const qavtest::ScopedEnv utc_{"TZ", "UTC"};
    const int64_t start_ = usage::LocalDateToMs("2026-12-13");
    int64_t end_ = 0;
    bool stopped_in_gap_ = false;
    Counts read_;
};

// The history an administrator reported: two takes while no collector ran, the service
// stopped, the collector started two minutes later. The run ends where the last watch did,
// and the two takes lie inside it.
TEST_P(ReportPropertyTest, TakesCaughtUpAfterAStopLieInsideTheirRun) {
    Check({{Kind::kWatch, 10 * kMinute, 4},
           {Kind::kGap, 2 * kMinute, 2},
           {Kind::kStopped, 5 * kMinute, 0},
           {Kind::kWatch, 10 * kMinute, 2}},
          7, true);
    const usage::Report report = Build(usage::ReportStep::kHour);
    ASSERT_GE(report.runs.size(), 1u);
    EXPECT_EQ(report.runs[0].ended_how, static_cast<int>(usage::RunEnd::kUnseen));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM qav_requests r JOIN qav_runs ru ON ru.id = r.run_id"
                    " WHERE r.seen_ms > ru.ended_ms"),
              0);
}

// Seconds between two watches are no data like hours: a start of the server in them ended
// the run unseen, and its lines after the last read may be lost.
TEST_P(ReportPropertyTest, AGapOfSecondsIsNoData) {
    Check({{Kind::kWatch, 10 * kMinute, 4},
           {Kind::kGap, 30 * kSecond, 2, true},
           {Kind::kWatch, 10 * kMinute, 2}},
          3, true);
    const usage::Report report = Build(usage::ReportStep::kHour);
    ASSERT_EQ(report.runs.size(), 2u);
    EXPECT_EQ(report.runs[0].ended_how, static_cast<int>(usage::RunEnd::kUnseen));
    EXPECT_EQ(report.runs[0].ended_ms, start_ + 10 * kMinute);
    ASSERT_EQ(report.gaps.size(), 1u);
    EXPECT_EQ(report.gaps[0].to_ms - report.gaps[0].from_ms, 30 * kSecond);
    ASSERT_EQ(report.models.size(), 2u);
    EXPECT_EQ(report.models[0].total.length_ms, 20 * kMinute);
    bool warned = false;
    for (const std::string& said : said_) {
        warned = warned || said.find("may be lost") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

// A collector killed leaves its watch open at its last beat: for two minutes the report
// carries its levels on to now, and says on what.
TEST_P(ReportPropertyTest, AWatchCarriedOnSaysHowOldItsLastBeatIs) {
    Check({{Kind::kWatch, 10 * kMinute, 4}}, 5, true);
    ASSERT_EQ(Db().Run("UPDATE qav_watches SET closed = 0").message, "");
    const struct {
        int64_t after_ms;
        const char* note;  // "" for none
        size_t gaps;
    } cases[] = {
        {30 * kSecond, "", 0},
        {90 * kSecond, "rest on a watch whose last beat was 90 seconds ago", 0},
        {3 * kMinute, "", 1},
    };
    const int64_t last_beat = end_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_ms);
        end_ = last_beat + c.after_ms;
        const usage::Report report = Build(usage::ReportStep::kHour);
        std::string notes;
        for (const std::string& note : report.notes) {
            notes += note.find("rest on a watch") != std::string::npos ? note : "";
        }
        EXPECT_EQ(notes.empty(), *c.note == '\0') << notes;
        EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
        EXPECT_EQ(report.gaps.size(), c.gaps);
    }
}

// A day watched for ten minutes has figures of those ten minutes only: the table and the
// page show how long that was, and mark it as little.
TEST_P(ReportPropertyTest, FiguresSayHowLongTheyWereWatched) {
    Check({{Kind::kWatch, 10 * kMinute, 4}}, 5, true);
    end_ = start_ + 20 * kHour;
    const usage::Report days = Build(usage::ReportStep::kDay);
    ASSERT_FALSE(days.models.empty());
    const usage::PeriodFigures& day = days.models[0].periods[0];
    EXPECT_EQ(day.length_ms, 10 * kMinute);
    EXPECT_EQ(day.passed_ms, 20 * kHour);
    const std::string table = usage::ReportTable(days);
    EXPECT_NE(table.find("  2026-12-13          10m00s*"), std::string::npos) << table;
    EXPECT_NE(table.find("  * watched for less than a quarter"), std::string::npos) << table;
    const std::string html = usage::ReportHtml(days);
    EXPECT_NE(html.find("<td class=\"little\" title=\"10m00s of 20h00m passed: watched for less"),
              std::string::npos);
    EXPECT_NE(html.find("<p class=\"note\">* watched for less than a quarter"), std::string::npos);
    // Watched all the time that passed: nothing to mark.
    end_ = start_ + 10 * kMinute;
    const std::string full = usage::ReportTable(Build(usage::ReportStep::kDay));
    EXPECT_NE(full.find("  2026-12-13           10m00s "), std::string::npos) << full;
    EXPECT_EQ(full.find("*"), std::string::npos) << full;
}

// A byte outside UTF-8, its UTF-8 character and the text of its escape are three models in a
// report too, each with its own figures, named as now names them.
TEST_P(ReportPropertyTest, NamesNeverReportAlike) {
    const qavtest::ModelTable table = {{"LAT\xE9IN", 2}, {"LAT\xC3\xA9IN", 2}, {"LAT\\xE9IN", 2}};
    ASSERT_EQ(Follow({{start_, Block(BlockTime(start_), table), true},
                      {start_ + kMinute, Request("10.0.0.1", '+', "LAT\xE9IN", true)},
                      {start_ + 2 * kMinute, Request("10.0.0.1", '+', "LAT\\xE9IN", true)},
                      {start_ + 3 * kMinute, Request("10.0.0.2", '+', "LAT\\xE9IN", true)},
                      {start_ + 10 * kMinute, ""}}),
              usage::Code::kOk);
    end_ = start_ + 10 * kMinute;
    const usage::Report report = Build(usage::ReportStep::kDay);
    std::map<std::string, int64_t> taken;
    for (const usage::ModelReport& model : report.models) {
        taken[model.model] = model.total.taken;
    }
    EXPECT_EQ(taken, (std::map<std::string, int64_t>{
                         {"LAT\\xE9IN", 1}, {"LAT\xC3\xA9IN", 0}, {"LAT\\x5CxE9IN", 2}}));
}

TEST_P(ReportPropertyTest, GeneratedHistoriesNeverContradictThemselves) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        TearDown();
        SetUp();
        read_ = Counts{};
        stopped_in_gap_ = false;
        clock_ms_ = start_;
        Check({}, seed, seed % 3 != 0);
        if (HasFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, ReportPropertyTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         qavtest::BackendName);

}  // namespace
