/*
 * Checks the metrics text built from a LiveSnapshot and from the exporter's own figures. It covers
 * label escaping, per-model and per-address figures, refusal reasons, a stopped service and the
 * pool's families. MadeSnapshot replays four requests into a two-model table. ExpectWellFormed
 * reads any output line by line, keeping the family named by the last HELP and TYPE lines and
 * checking each sample against it.
 */
#include "usage/live/metrics_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/files.h"
#include "tests/usage/log_text.h"

namespace {

// Quotes and backslashes take a backslash. A line feed, or a byte that is not UTF-8, is written as
// \x with two hex digits, and that backslash is escaped in turn. A name holding that text
// literally has its backslash written as \x5C, so "K\xE4se" as a byte and as text give different
// labels.
TEST(MetricsTextTest, LabelValuesAreEscapedAndAlwaysUtf8) {
    const struct {
        std::string name, label;
    } cases[] = {
        {"CAM", "CAM"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nfeed", "line\\\\x0Afeed"},
        {"K\xC3\xA4se", "K\xC3\xA4se"},  // UTF-8 passes
        {"K\xE4se", "K\\\\xE4se"},       // a byte that is no UTF-8 is escaped, never
        {"K\\xE4se", "K\\\\x5CxE4se"},   // the same as the text of its escape
        {"\xFF", "\\\\xFF"},
    };
    for (const auto& each : cases) {
        EXPECT_EQ(usage::LabelValue(each.name), each.label) << each.name;
    }
}

std::unique_ptr<usage::LiveSnapshot> MadeSnapshot() {
    auto made = std::make_unique<usage::LiveSnapshot>();
    usage::LiveSnapshot& snapshot = *made;
    // CAM has two seats and C"AE has one; the quote in the name checks escaping inside the
    // samples.
    snapshot.now.replay.Start({{"CAM", 2}, {"C\"AE", 1}});
    const std::string lines[] = {
        qavtest::RequestLineText("10.0.0.1", '+', "CAM", true),
        qavtest::RequestLineText("10.0.0.2", '+', "CAM", true),
        qavtest::RequestLineText("10.0.0.3", '+', "CAM", false),
        qavtest::RequestLineText("10.0.0.1", '-', "C\"AE", false),
    };
    for (const std::string& text : lines) {
        usage::RequestLine request;
        const std::string line = text.substr(0, text.size() - 1);
        EXPECT_EQ(usage::ParseLogLine(line, request), usage::LineKind::kRequest);
        snapshot.now.replay.Apply(request);
        // The test counts requests itself; the qavlin_requests_total sample reads this count.
        ++snapshot.now.requests;
    }
    snapshot.log_readable = true;
    // A fixed start time in seconds, which the metrics give back unchanged.
    snapshot.run_started_s = 1765186200;
    return made;
}

// Every sample belongs to a family announced just before it with help and type, counters
// end in _total, and each series is there once.
void ExpectWellFormed(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    std::string family;
    std::string type;
    std::set<std::string> series;
    // A sample is a name of lower-case letters and underscores, an optional label set in braces,
    // one blank, and a number that may be negative and may have a fraction.
    const std::regex sample(R"(([a-z_]+)(\{[^}]*\})? (-?[0-9.]+))");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (line.rfind("# HELP ", 0) == 0) {
            // The family is the word after "# HELP ", up to the next blank. Clearing type makes a
            // sample between HELP and TYPE fail.
            family = line.substr(7, line.find(' ', 7) - 7);
            type.clear();
        } else if (line.rfind("# TYPE ", 0) == 0) {
            // The TYPE line must name the family of the HELP line just before it.
            EXPECT_EQ(line.substr(7, family.size() + 1), family + " ") << line;
            type = line.substr(8 + family.size());
            EXPECT_TRUE(type == "gauge" || type == "counter") << line;
            // A family is a counter exactly when its name ends in "_total" with something in front
            // of it.
            EXPECT_EQ(type == "counter",
                      family.size() > 6 && family.compare(family.size() - 6, 6, "_total") == 0)
                << line;
        } else {
            ASSERT_TRUE(std::regex_match(line, match, sample)) << line;
            EXPECT_EQ(match[1].str(), family) << line;
            EXPECT_FALSE(type.empty()) << line;
            // The key is the name plus its label text, so the same labels twice in a family fail
            // as a duplicate series.
            EXPECT_TRUE(series.insert(match[1].str() + match[2].str()).second) << line;
        }
    }
}

// A server in a seat pool refuses with a seat free in its own table: the pool's reason, not
// the policy's, whether or not the server has a policy as well.
TEST(MetricsTextTest, ThePoolsRefusalsHaveAReasonOfTheirOwn) {
    for (const bool pooled : {false, true}) {
        usage::LiveSnapshot snapshot;
        snapshot.now.replay.SetPooled(pooled);
        snapshot.now.replay.Start({{"CAM", 2}});
        usage::RequestLine request;
        const std::string text = qavtest::RequestLineText("10.0.0.3", '+', "CAM", false);
        // The parsed request points into its line, which must outlive it.
        const std::string line = text.substr(0, text.size() - 1);
        ASSERT_EQ(usage::ParseLogLine(line, request), usage::LineKind::kRequest);
        // With two seats and none in use, the refused take cannot be for want of a seat. It is
        // counted under pool when the server is pooled, and under policy otherwise.
        snapshot.now.replay.Apply(request);
        snapshot.log_readable = true;
        const std::string metrics = usage::MetricsText(snapshot, false);
        ExpectWellFormed(metrics);
        // All three reasons appear for CAM in both runs: the counted one with 1, the others with
        // 0.
        for (const char* reason : {"no_seat", "policy", "pool"}) {
            const bool counted = std::string(reason) == (pooled ? "pool" : "policy");
            EXPECT_NE(metrics.find("qavlin_model_takes_refused_total{model=\"CAM\",reason=\"" +
                                   std::string(reason) + "\"} " + (counted ? "1" : "0") + "\n"),
                      std::string::npos)
                << pooled << " " << reason;
        }
    }
}

TEST(MetricsTextTest, FiguresOfEveryModelInWellFormedFamilies) {
    const std::string text = usage::MetricsText(*MadeSnapshot(), false);
    ExpectWellFormed(text);
    // CAM's two seats are both in use after the first two takes, so none is free and the third
    // take counts as no_seat. The refused give-back shows under C"AE with its quote escaped.
    for (const char* line : {
             "qavlin_model_seats{model=\"CAM\"} 2\n",
             "qavlin_model_seats_in_use{model=\"CAM\"} 2\n",
             "qavlin_model_seats_free{model=\"CAM\"} 0\n",
             "qavlin_model_takes_refused_total{model=\"CAM\",reason=\"no_seat\"} 1\n",
             "qavlin_model_takes_refused_total{model=\"CAM\",reason=\"policy\"} 0\n",
             "qavlin_model_takes_refused_total{model=\"CAM\",reason=\"pool\"} 0\n",
             "qavlin_model_give_backs_refused_total{model=\"C\\\"AE\"} 1\n",
             "qavlin_requests_total 4\n",
             "qavlin_server_start_time_seconds 1765186200\n",
             "qavlin_log_readable 1\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Per-address series only where asked for.
    EXPECT_EQ(text.find("address="), std::string::npos);
    const std::string per_address = usage::MetricsText(*MadeSnapshot(), true);
    ExpectWellFormed(per_address);
    EXPECT_NE(per_address.find("qavlin_client_seats_held{address=\"10.0.0.2\",model=\"CAM\"} 1\n"),
              std::string::npos);
    EXPECT_NE(per_address.find("qavlin_client_refusals_total{address=\"10.0.0.3\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(per_address.find("qavlin_client_seats_held{address=\"10.0.0.3\""),
              std::string::npos);  // holds none
}

// A stopped server hands out no seat, whatever its table says: nothing reads free.
TEST(MetricsTextTest, AStoppedServerHasNoSeatFree) {
    auto snapshot = MadeSnapshot();
    // C"AE has one seat and no holder, so it reads 1 free while running. Stopped, free drops to 0
    // while the seat count stays 1.
    snapshot->now.service.state = usage::ServiceState::kRunning;
    const std::string running = usage::MetricsText(*snapshot, false);
    EXPECT_NE(running.find("qavlin_model_seats_free{model=\"C\\\"AE\"} 1\n"), std::string::npos);
    EXPECT_NE(running.find("qavlin_service_running 1\n"), std::string::npos);
    snapshot->now.service.state = usage::ServiceState::kStopped;
    const std::string stopped = usage::MetricsText(*snapshot, false);
    ExpectWellFormed(stopped);
    EXPECT_NE(stopped.find("qavlin_model_seats_free{model=\"C\\\"AE\"} 0\n"), std::string::npos);
    EXPECT_NE(stopped.find("qavlin_model_seats{model=\"C\\\"AE\"} 1\n"), std::string::npos);
    EXPECT_NE(stopped.find("qavlin_service_running 0\n"), std::string::npos);
}

// The pool's families appear only with a pool; before its first read they say it cannot be
// reached and leave its figures out, rather than showing none.
TEST(MetricsTextTest, PoolFamiliesOnlyWithAPoolAndOnlyWhatWasRead) {
    auto snapshot = MadeSnapshot();
    EXPECT_EQ(usage::MetricsText(*snapshot, false).find("qavlin_pool_"), std::string::npos);

    auto state = std::make_shared<usage::PoolState>();
    state->name = "office";
    snapshot->pool = state;
    // A pool that is named but never read reports reachable 0 and gives no server or model
    // figures.
    const std::string unread = usage::MetricsText(*snapshot, false);
    ExpectWellFormed(unread);
    EXPECT_NE(unread.find("qavlin_pool_reachable{pool=\"office\"} 0\n"), std::string::npos);
    EXPECT_EQ(unread.find("qavlin_pool_servers{"), std::string::npos);

    state->reachable = true;
    state->read_ms = 1000;
    state->servers_left_holding = 1;
    state->seats_freed_by_leaving = 2;
    // The server label is the server's address text, not its identifier, and the pool's model
    // label is escaped like the others.
    state->figures.servers = {{"0000000000000001", "alpha:27000", 3}};
    state->figures.models = {{"C\"AE", 4, false, 3, {{"0000000000000001", 3}}}};
    const std::string read = usage::MetricsText(*snapshot, false);
    ExpectWellFormed(read);
    for (const char* sample : {
             "qavlin_pool_reachable{pool=\"office\"} 1\n",
             "qavlin_pool_servers{pool=\"office\"} 1\n",
             "qavlin_pool_server_seats_held{pool=\"office\",server=\"alpha:27000\"} 3\n",
             "qavlin_pool_model_seats{pool=\"office\",model=\"C\\\"AE\"} 4\n",
             "qavlin_pool_model_seats_held{pool=\"office\",model=\"C\\\"AE\"} 3\n",
             "qavlin_pool_servers_left_holding_seats_total{pool=\"office\"} 1\n",
             "qavlin_pool_seats_freed_by_leaving_total{pool=\"office\"} 2\n",
         }) {
        EXPECT_NE(read.find(sample), std::string::npos) << sample;
    }
}

TEST(MetricsTextTest, TheExportersOwnFiguresAreWellFormed) {
    usage::ExporterFigures figures;
    figures.scrapes = 3;
    figures.refused_busy = 2;
    // Milliseconds become seconds with three decimals: 1765186200123 is written as 1765186200.123,
    // which the sample pattern accepts through its dot.
    figures.last_poll_ms = 1765186200123;
    figures.version = "1.0.0";
    const std::string text = usage::ExporterMetricsText(figures);
    ExpectWellFormed(text);
    EXPECT_NE(text.find("qavlin_exporter_connections_refused_total{reason=\"busy\"} 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("qavlin_exporter_last_poll_timestamp_seconds 1765186200.123\n"),
              std::string::npos);
}

}  // namespace
