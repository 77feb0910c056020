#include "usage/views/now_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "config/machine_env.h"
#include "server/activity_log.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"
#include "tests/usage/log_text.h"
#include "usage/utf8.h"
#include "usage/views/outputs.h"

namespace {

std::string Block(const qavtest::ModelTable& models) {
    return qavtest::StartupBlockText("2026-12-08-Tue09:30:00", models);
}

std::string Request(const char* address, char command, const char* model, bool success) {
    return qavtest::RequestLineText(address, command, model, success);
}

const qavtest::ModelTable kTable = {{"CAM", 2}, {"CAE", 1}};

// Two clients share CAM and CAE; every kind of line appears once at least.
const std::string kRequests =
    Request("10.0.0.1", '+', "CAM", true) + Request("10.0.0.2", '+', "CAM", true) +
    Request("10.0.0.3", '+', "CAM", false) + Request("10.0.0.1", '-', "CAM", true) +
    Request("10.0.0.1", '-', "CAE", false) + Request("10.0.0.2", '+', "CAE", true) +
    Request("10.0.0.3", '+', "CA\nE", false) + Request("10.0.0.3", ' ', "CAM", false) +
    Request("10.0.0.3", '+', "cam", false) + "the listen function fails.....\n\n\n" +
    "this line is not from the server\n";

class NowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        log_ = qavtest::ScratchDir() + "now_" + name + ".log";
        models_ = qavtest::ScratchDir() + "now_" + name + ".lic";
        std::remove(log_.c_str());
        std::remove(models_.c_str());
    }
    usage::Status Summarise(usage::NowSummary& summary, bool pooled = false) {
        // No service is asked: the log's rule holds.
        return usage::SummariseNow({log_, models_, "", pooled}, summary);
    }
    std::string log_;
    std::string models_;
};

struct Figures {
    const char* name;
    uint32_t seats;
    int64_t in_use, peak, taken, refused, given_back, give_back_refused;
};

void ExpectModels(const usage::NowSummary& summary, std::initializer_list<Figures> expected) {
    const auto& models = summary.replay.models();
    ASSERT_EQ(models.size(), expected.size());
    size_t i = 0;
    for (const Figures& want : expected) {
        const usage::ModelUsage& got = models[i++];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.seats, want.seats);
        EXPECT_EQ(got.in_use, want.in_use);
        EXPECT_EQ(got.peak, want.peak);
        EXPECT_EQ(got.taken, want.taken);
        EXPECT_EQ(got.refused, want.refused);
        EXPECT_EQ(got.given_back, want.given_back);
        EXPECT_EQ(got.give_back_refused, want.give_back_refused);
    }
}

TEST_F(NowTest, ReplaysEveryKindOfLineWithLfOrCrLf) {
    for (const char* end : {"\n", "\r\n"}) {
        std::string text;
        for (char c : Block(kTable) + kRequests) {
            text += c == '\n' ? end : std::string(1, c);
        }
        qavtest::WriteFileBytes(log_, text);
        usage::NowSummary summary;
        ASSERT_EQ(Summarise(summary).message, "");
        ExpectModels(summary, {{"CAM", 2, 1, 2, 2, 1, 1, 0}, {"CAE", 1, 1, 1, 1, 0, 0, 1}});
        EXPECT_EQ(summary.requests, 9);
        EXPECT_EQ(summary.replay.unknown_name_requests(), 2);  // "CA\x0AE" and "cam"
        EXPECT_EQ(summary.replay.requests_without_command(), 1);
        EXPECT_EQ(summary.network_failures, 1);
        EXPECT_EQ(summary.not_understood, 1);
        const auto clients = summary.replay.Clients();
        ASSERT_EQ(clients.size(), 3u);
        EXPECT_EQ(clients[0].address, "10.0.0.1");
        EXPECT_EQ(clients[0].Held(0), 0);
        EXPECT_EQ(clients[0].Held(1), 0);
        EXPECT_EQ(clients[1].Held(0), 1);
        EXPECT_EQ(clients[1].Held(1), 1);
        // Every answer that refused it: no seat free, two names, no command word.
        EXPECT_EQ(clients[2].refusals, 4);
        EXPECT_EQ(clients[0].refusals, 1);  // a give-back of a model with none in use
        EXPECT_EQ(clients[2].Held(0), 0);
        EXPECT_EQ(clients[2].Held(1), 0);
    }
}

TEST_F(NowTest, LogsThatAreStillBeingWritten) {
    const struct {
        const char* what;
        std::string text;
        int64_t cam_in_use;
        int64_t requests;
    } cases[] = {
        {"a last line without its line feed",
         Block(kTable) + Request("10.0.0.1", '+', "CAM", true) + "            10.0.0.2   Apply   ",
         1, 1},
        {"a start-up block cut short", Block(kTable).substr(0, 500), 0, 0},
        {"an emptied file", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qavtest::WriteFileBytes(log_, c.text);
        qavtest::WriteFileBytes(models_, "INCREMENT MODEL=CAM CK=2\n");
        usage::NowSummary summary;
        ASSERT_EQ(Summarise(summary).message, "");
        ASSERT_FALSE(summary.replay.models().empty());
        EXPECT_EQ(summary.replay.models()[0].in_use, c.cam_in_use);
        EXPECT_EQ(summary.requests, c.requests);
        EXPECT_EQ(summary.not_understood, 0);
    }
}

TEST_F(NowTest, WithoutALogTheModelFileGivesTheSeats) {
    qavtest::WriteFileBytes(models_, "INCREMENT MODEL=CAM CK=5\nINCREMENT MODEL=HUGE CK=-1\n");
    usage::NowSummary summary;
    ASSERT_EQ(Summarise(summary).message, "");
    EXPECT_FALSE(summary.log_found);
    ExpectModels(summary, {{"CAM", 5, 0, 0, 0, 0, 0, 0}, {"HUGE", 4294967295u, 0, 0, 0, 0, 0, 0}});
    const std::string json = usage::NowJson(summary);
    EXPECT_NE(json.find("\"seats\": 4294967295, \"in_use\": 0, \"free\": 4294967295"),
              std::string::npos)
        << json;
    EXPECT_NE(usage::NowTable(summary).find("no request has been logged"), std::string::npos);
}

TEST_F(NowTest, InputThatCannotBeUsedIsAnError) {
    usage::NowSummary summary;
    const usage::Status neither = Summarise(summary);
    EXPECT_EQ(neither.code, usage::Code::kNoInput);
    EXPECT_NE(neither.message.find("no model file"), std::string::npos) << neither.message;

    qavtest::WriteFileBytes(log_, "#!/bin/sh\necho not a log\n");
    usage::NowSummary foreign;
    const usage::Status refused = Summarise(foreign);
    EXPECT_EQ(refused.code, usage::Code::kForeignLog);
    EXPECT_NE(refused.message.find("is not an activity log"), std::string::npos) << refused.message;
}

// An empty log is a server starting or a log emptied while the server ran: `now`, reading it
// once, cannot tell which, and says both; a start-up block begun is a start.
TEST_F(NowTest, AnEmptyLogIsNotTakenForAStart) {
    qavtest::WriteFileBytes(models_, "INCREMENT MODEL=CAM CK=9\n");
    const struct {
        std::string log;
        const char* note;
    } cases[] = {
        {"", "the log is empty: the server is starting, or the log was emptied while it ran"},
        {Block(kTable).substr(0, 100), "the server is writing its start-up block"},
    };
    for (const auto& each : cases) {
        qavtest::WriteFileBytes(log_, each.log);
        usage::NowSummary summary;
        ASSERT_EQ(Summarise(summary).message, "");
        ASSERT_EQ(summary.notes.size(), 1u);
        EXPECT_EQ(summary.notes[0].rfind(each.note, 0), 0u) << summary.notes[0];
    }
}

// What the server writes once its log's variable names a new file while it runs: request
// lines only. The table is unknown; a model is a name a seat of was taken or given back.
TEST_F(NowTest, ALogWithoutAStartUpBlockIsReadWithoutATable) {
    qavtest::WriteFileBytes(
        log_, Request("10.0.0.1", '+', "CAM", true) + Request("10.0.0.2", '+', "CAM", false) +
                  Request("10.0.0.2", '+', "NOPE", false) + Request("10.0.0.1", '-', "CAE", true) +
                  Request("10.0.0.2", '+', "CAE", true));
    qavtest::WriteFileBytes(models_, "INCREMENT MODEL=CAM CK=9\n");
    usage::NowSummary summary;
    ASSERT_EQ(Summarise(summary).message, "");
    EXPECT_FALSE(summary.block_found);
    EXPECT_FALSE(summary.replay.table_known());
    ExpectModels(summary, {{"CAM", 0, 1, 1, 1, 1, 0, 0}, {"CAE", 0, 1, 1, 1, 0, 1, 0}});
    EXPECT_EQ(summary.replay.unknown_name_requests(), 1);
    EXPECT_EQ(summary.not_understood, 0);
    const std::string table = usage::NowTable(summary);
    EXPECT_NE(table.find("CAM                         ?        1        ?"), std::string::npos)
        << table;
    EXPECT_NE(table.find("the server's table is unknown"), std::string::npos) << table;
    // The model file is not compared with a table nobody knows.
    EXPECT_EQ(table.find("model file has changed"), std::string::npos) << table;
    const std::string json = usage::NowJson(summary);
    EXPECT_NE(json.find("\"table_known\": false"), std::string::npos) << json;
    EXPECT_NE(json.find("\"seats\": null, \"in_use\": 1, \"free\": null"), std::string::npos)
        << json;
}

TEST_F(NowTest, SaysWhenTheModelFileChangedSinceTheStart) {
    qavtest::WriteFileBytes(log_, Block(kTable) + Request("10.0.0.1", '+', "CAM", true));
    qavtest::WriteFileBytes(models_, "INCREMENT MODEL=CAM CK=9\n");
    usage::NowSummary summary;
    ASSERT_EQ(Summarise(summary).message, "");
    ExpectModels(summary, {{"CAM", 2, 1, 1, 1, 0, 0, 0}, {"CAE", 1, 0, 0, 0, 0, 0, 0}});
    ASSERT_EQ(summary.notes.size(), 1u);
    EXPECT_NE(summary.notes[0].find("model file has changed"), std::string::npos);
    EXPECT_NE(summary.notes[0].find("CAM has 9 seats in the file and 2 in the server; CAE is no "
                                    "longer in the file"),
              std::string::npos)
        << summary.notes[0];
}

// The server refuses a take for want of a seat only when none is free: a refusal while one
// was free came from its seat policy.
TEST_F(NowTest, RefusalsWhileASeatWasFreeWereThePolicys) {
    qavtest::WriteFileBytes(
        log_, Block({{"CAM", 1}, {"HUGE", -1}}) + Request("10.0.0.1", '+', "CAM", false) +
                  Request("10.0.0.2", '+', "CAM", true) + Request("10.0.0.1", '+', "CAM", false) +
                  Request("10.0.0.1", '+', "HUGE", false) +
                  // A give-back carries its free count past the top to 0, the next one to 1.
                  Request("10.0.0.3", '-', "HUGE", true) + Request("10.0.0.3", '+', "HUGE", false) +
                  Request("10.0.0.3", '-', "HUGE", true) + Request("10.0.0.3", '+', "HUGE", false));
    usage::NowSummary summary;
    ASSERT_EQ(Summarise(summary).message, "");
    const auto& models = summary.replay.models();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].refused_by_policy, 1);  // the seat was free
    EXPECT_EQ(models[0].refused, 1);            // it was not
    EXPECT_EQ(models[1].refused, 2);            // a negative count never hands out a seat
    EXPECT_EQ(models[1].refused_by_policy, 1);  // but one given back after the wrap is free
    EXPECT_EQ(models[1].in_use, 4294967294);
    EXPECT_EQ(summary.replay.Clients()[0].refusals, 3);
    EXPECT_NE(usage::NowJson(summary).find("\"refused\": 1, \"refused_by_policy\": 1"),
              std::string::npos);
}

// A server in a seat pool takes its seats from the pool, so its own table always has them
// free: a refusal with a seat free there is the pool's, and counts with those for want of a
// seat in the table; only where no pool is set is it the policy's.
TEST_F(NowTest, RefusalsOfAServerInASeatPoolAreThePools) {
    qavtest::WriteFileBytes(log_, Block({{"CAM", 2}}) + Request("10.0.0.1", '+', "CAM", true) +
                                      Request("10.0.0.2", '+', "CAM", false) +
                                      Request("10.0.0.1", '+', "CAM", true) +
                                      Request("10.0.0.3", '+', "CAM", false));
    const struct {
        bool pooled;
        int64_t refused, by_policy, by_pool;
        const char* column;  // the table's "no seat" and "by policy"
    } cases[] = {{false, 1, 1, 0, "       1         1"}, {true, 1, 0, 1, "       2         0"}};
    for (const auto& c : cases) {
        usage::NowSummary summary;
        ASSERT_EQ(Summarise(summary, c.pooled).message, "");
        const usage::ModelUsage& model = summary.replay.models()[0];
        EXPECT_EQ(model.refused, c.refused) << c.pooled;
        EXPECT_EQ(model.refused_by_policy, c.by_policy) << c.pooled;
        EXPECT_EQ(model.refused_by_pool, c.by_pool) << c.pooled;
        EXPECT_NE(usage::NowJson(summary).find("\"refused_by_pool\": " + std::to_string(c.by_pool) +
                                               ", \"given_back\""),
                  std::string::npos);
        EXPECT_NE(usage::NowTable(summary).find(c.column), std::string::npos)
            << usage::NowTable(summary);
    }
}

TEST_F(NowTest, JsonIsValidForAnyBytes) {
    EXPECT_EQ(usage::JsonString("CAM"), "\"CAM\"");
    EXPECT_EQ(usage::JsonString("a\"b\\c\x01"), "\"a\\\"b\\\\c\\u0001\"");
    EXPECT_EQ(usage::JsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");  // UTF-8 stays
    EXPECT_EQ(usage::JsonString("caf\xE9"), "\"caf\\u00e9\"");       // Latin-1 is escaped
    EXPECT_EQ(usage::JsonString("\xED\xA0\x80"), "\"\\u00ed\\u00a0\\u0080\"");  // a surrogate
}

// Two names that differ in their bytes never show alike, in any live view: a Latin-1 byte, its
// UTF-8 character and the text of its escape are three names.
TEST_F(NowTest, NamesShowAsOneTextEachWhateverTheirBytes) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"LAT\xC3\xA9IN", "LAT\xC3\xA9IN"},  // UTF-8 stays
        {"LAT\xE9IN", "LAT\\xE9IN"},         // a byte outside UTF-8 is escaped
        {"LAT\\xE9IN", "LAT\\x5CxE9IN"},     // and so is a backslash that reads as one
        {"C:\\CAM\\x", "C:\\CAM\\x"},        // other backslashes stay
        {"CA\x1B[31mM\tX", "CA\\x1B[31mM\tX"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate is no character
    };
    std::vector<std::string> shown;
    for (const auto& each : cases) {
        EXPECT_EQ(usage::ShownName(each.name), each.shown) << each.name;
        shown.push_back(usage::ShownName(each.name));
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());

    // The same form in the table, the JSON and its held seats.
    qavtest::WriteFileBytes(log_, Block({{"LAT\xE9IN", 2}, {"LAT\xC3\xA9IN", 2}}) +
                                      Request("10.0.0.1", '+', "LAT\xE9IN", true));
    usage::NowSummary summary;
    ASSERT_EQ(Summarise(summary).message, "");
    const std::string json = usage::NowJson(summary);
    EXPECT_NE(json.find("{\"name\": \"LAT\\\\xE9IN\""), std::string::npos) << json;
    EXPECT_NE(json.find("{\"name\": \"LAT\xC3\xA9IN\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"held\": {\"LAT\\\\xE9IN\": 1}"), std::string::npos) << json;
    EXPECT_NE(usage::NowTable(summary).find("LAT\\xE9IN  "), std::string::npos);

    // Columns line up by what a name takes on the screen, not by its bytes.
    const std::string table = usage::NowTable(summary);
    const size_t head = table.find("model ");
    ASSERT_NE(head, std::string::npos);
    const auto width_of_line = [&table](size_t at) {
        const size_t start = table.rfind('\n', at) + 1;
        return usage::DisplayWidth(table.substr(start, table.find('\n', at) - start));
    };
    EXPECT_EQ(width_of_line(table.find("LAT\xC3\xA9IN ")), width_of_line(head)) << table;
    EXPECT_EQ(width_of_line(table.find("LAT\\xE9IN ")), width_of_line(head)) << table;
    const struct {
        const char* text;
        size_t columns;
    } widths[] = {{"CAM", 3},
                  {"caf\xC3\xA9", 4},
                  {"e\xCC\x81", 1},
                  {"\xE6\xBC\xA2\xE5\xAD\x97", 4},
                  {"\xF0\x9F\x98\x80", 2},
                  {"\xE9", 1}};
    for (const auto& each : widths) {
        EXPECT_EQ(usage::DisplayWidth(each.text), each.columns) << each.text;
    }

    // A log without a start-up block shows a logged name as the block would have.
    qavtest::WriteFileBytes(log_, Request("10.0.0.1", '+', "LAT\xE9\x01IN", true));
    ASSERT_EQ(Summarise(summary).message, "");
    ASSERT_EQ(summary.replay.models().size(), 1u);
    EXPECT_EQ(summary.replay.models()[0].name, "LAT\xE9\x01IN");
}

// The server's own writer makes the log and the server's own table decides each answer; the
// replay must end where the table ended, whatever the mix of requests.
TEST_F(NowTest, ReplayAgreesWithTheServersOwnTable) {
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
    CReadLicense store;
    const char* names[] = {"CAM", "CAE", "VIEW ER"};
    for (int i = 0; i < 3; ++i) {
        _Model model;
        model.strName = names[i];
        model.nSeatCount = model.nAvailable = static_cast<uint32_t>(i + 2);
        store.AddModel(model);
    }
    WriteLogEvent(store, LOG_STARTUP);
    std::mt19937 random(7);
    const char* asked[] = {"CAM", "CAE", "VIEW ER", "NOPE", "CA\nM", ""};
    for (int i = 0; i < 3000; ++i) {
        const std::string address = "10.0.0." + std::to_string(random() % 5);
        const std::string name = asked[random() % 6];
        const char command = "+-?"[random() % 3];
        const int done = command == '+'   ? store.ApplySeat(name)
                         : command == '-' ? store.ReleaseSeat(name)
                                          : -1;
        WriteRequestLog(address, name, command, done == 1);
    }
    DeleteMachineEnvVar("QAV_LIN_LOGFILE");
    usage::NowSummary summary;
    ASSERT_EQ(Summarise(summary).message, "");
    EXPECT_EQ(summary.requests, 3000);
    EXPECT_EQ(summary.not_understood, 0);
    ASSERT_EQ(summary.replay.models().size(), 3u);
    for (const usage::ModelUsage& model : summary.replay.models()) {
        EXPECT_EQ(model.in_use, store.GetSeatCount(model.name) - store.GetAvailable(model.name))
            << model.name;
        EXPECT_EQ(model.in_use, model.taken - model.given_back) << model.name;
        EXPECT_LE(model.peak, model.seats);
    }
}

}  // namespace
