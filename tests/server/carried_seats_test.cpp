// Seats carried from one run into the next where the administrator asks for it: what a run's
// log says was held at its end, and a server started again that takes those seats back.
#include "server/carried_seats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/seat_client.h"
#include "common/log_layout.h"
#include "config/lic_para.h"
#include "config/machine_env.h"
#include "tests/server/server_fixture.h"
#include "tests/support/patience.h"

namespace {

using qav::layout::RequestLine;

std::string Line(const char* address, char command, const std::string& name, bool success) {
    return RequestLine(address, command, name, success) + "\n";
}

// Each holding as "ADDRESS MODEL SEATS".
std::vector<std::string> Shown(const std::vector<CarriedHolding>& held) {
    std::vector<std::string> shown;
    for (const CarriedHolding& holding : held) {
        shown.push_back(holding.address + " " + holding.model + " " +
                        std::to_string(holding.seats));
    }
    return shown;
}

// Takes granted less give-backs granted, by address and model, in the order first taken;
// everything else in the log counts nothing.
TEST(CarriedSeats, TheLogSaysWhatWasHeldAtItsEnd) {
    const std::vector<std::pair<std::string, int>> table = {{"CAM", 3}, {"CAE", 2}};
    std::string log;
    for (const std::string& line :
         qav::layout::StartupBlockLines({"HOST", "USER", "2026-12-08-Tue09:30:00"}, table)) {
        log += line + "\n";
    }
    log += "\n\n";
    log += Line("10.0.0.1", '+', "CAM", true);
    log += Line("10.0.0.2", '-', "CAE", true);  // gives back what it never took here
    log += Line("10.0.0.2", '+', "CAE", true);
    log += Line("10.0.0.1", '+', "CAM", true);
    log += Line("10.0.0.3", '+', "CAM", false);  // refused
    log += Line("10.0.0.1", '-', "CAM", true);
    log += Line("10.0.0.4", '+', "VIEWER", true);
    log += Line("10.0.0.4", '-', "VIEWER", true);
    log += Line("10.0.0.5", ' ', "CAM", false);  // no command word
    log += Line("10.0.0.6", '+',
                "A\x01"
                "B",
                true);  // a name logged escaped
    log += Line("10.0.0.2", '+', "CAE", true);
    // A Windows log's line ends, and a last line cut short by a crash.
    log += RequestLine("10.0.0.7", '+', "CAE", true) + "\r\n";
    log += "           10.0.0.8   Apply                    CA";
    const std::vector<std::string> expected = {"10.0.0.1 CAM 1", "10.0.0.2 CAE 2",
                                               "10.0.0.6 A\\x01B 1", "10.0.0.7 CAE 1"};
    EXPECT_EQ(Shown(HoldingsAtEnd(log)), expected);
    EXPECT_TRUE(HoldingsAtEnd("").empty());
}

class CarryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = qavtest::TestFile(".d");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        log_ = dir_ + "/activity.log";
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
        ASSERT_EQ(SetMachineEnvVar(kLogKeepVar, "2"), 0);
    }
    void TearDown() override {
        DeleteMachineEnvVar("QAV_LIN_LOGFILE");
        DeleteMachineEnvVar(kLogKeepVar);
    }

    // One run of the server with `models`, carrying the seats of the run before or not;
    // `requests` are made in turn ("+CAE", "-CAE"), and their outcomes returned.
    std::vector<qavclient::SeatResult> Run(const std::string& models, bool carry,
                                           const std::vector<std::string>& requests) {
        std::vector<qavclient::SeatResult> results;
        qavtest::RunningServer server(models, 5000, [&](ServeOptions& options) {
            if (carry) {
                options.carry_seats = [this](const std::string& text) { events_.push_back(text); };
            }
        });
        qavclient::SeatRequest request;
        request.port = server.port();
        request.timeout_ms = qavtest::kPatienceMs;
        for (const std::string& asked : requests) {
            request.model = asked.substr(1);
            results.push_back(asked[0] == '+' ? qavclient::TakeSeat(request)
                                              : qavclient::GiveBackSeat(request));
        }
        return results;
    }

    // The request lines of the log of the run in progress or last ended.
    std::string RequestLines() const {
        const std::string log = qavtest::ReadFileBytes(log_);
        const size_t first = log.find("127.0.0.1");
        return first == std::string::npos ? "" : log.substr(log.rfind('\n', first) + 1);
    }

    std::string dir_;
    std::string log_;
    std::vector<std::string> events_;
};

using qavclient::SeatResult;

// A restart with the carry-over asked for takes back the seats held when the run before
// ended: the table counts them, the log shows them as takes right after the start-up block,
// and their holders may give them back. Without it, as always, every seat starts free.
TEST_F(CarryTest, ARestartTakesBackTheSeatsHeldWhenAsked) {
    const std::string models = "INCREMENT MODEL=CAE CK=2\nINCREMENT MODEL=CAM CK=1\n";
    EXPECT_EQ(Run(models, false, {"+CAE", "+CAE", "+CAM", "-CAM"}),
              (std::vector<SeatResult>{SeatResult::kGranted, SeatResult::kGranted,
                                       SeatResult::kGranted, SeatResult::kGranted}));

    EXPECT_EQ(Run(models, true, {"+CAE", "+CAM"}),
              (std::vector<SeatResult>{SeatResult::kRefused, SeatResult::kGranted}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "carried 2 seats held at the end of the run before into this run, from " +
                              log_ + ".1: CAE 2");
    const std::string take = RequestLine("127.0.0.1", '+', "CAE", true) + "\n";
    EXPECT_EQ(RequestLines(),
              qavtest::NativeLines(take + take + RequestLine("127.0.0.1", '+', "CAE", false) +
                                   "\n" + RequestLine("127.0.0.1", '+', "CAM", true) + "\n"));

    // Fewer seats now, and CAM gone from the model file: what fits is carried, the rest told.
    events_.clear();
    EXPECT_EQ(Run("INCREMENT MODEL=CAE CK=1\n", true, {"-CAE", "-CAE"}),
              (std::vector<SeatResult>{SeatResult::kGranted, SeatResult::kRefused}));
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "carried 1 seats held at the end of the run before into this run, from " +
                              log_ +
                              ".1: CAE 1; not carried: CAM 1 (the model file holds no such " +
                              "model), CAE 1 (no seat free)");

    // Not asked for: every seat is free at the start.
    EXPECT_EQ(Run(models, false, {"+CAE", "+CAE"}),
              (std::vector<SeatResult>{SeatResult::kGranted, SeatResult::kGranted}));
}

// A run that served nothing (a start that could not listen, a crash before the first client)
// is not kept and held no seat: the seats carried are those of the last run that served.
TEST_F(CarryTest, ARunThatServedNothingIsPassedOver) {
    const std::string models = "INCREMENT MODEL=CAE CK=1\n";
    Run(models, false, {"+CAE"});
    Run(models, false, {});
    EXPECT_EQ(Run(models, true, {"+CAE"}), std::vector<SeatResult>{SeatResult::kRefused});
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], "carried 1 seats held at the end of the run before into this run, from " +
                              log_ + ".1: CAE 1");
}

// Asked for, but with no log of the run before kept: nothing is carried, and that is told.
TEST_F(CarryTest, WithoutTheLogOfTheRunBeforeNothingIsCarried) {
    ASSERT_EQ(DeleteMachineEnvVar(kLogKeepVar), 0);
    Run("INCREMENT MODEL=CAE CK=1\n", false, {"+CAE"});
    EXPECT_EQ(Run("INCREMENT MODEL=CAE CK=1\n", true, {"+CAE"}),
              std::vector<SeatResult>{SeatResult::kGranted});
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0],
              "QAV_LIN_CARRYSEATS asks to carry the seats held at the end of the run before, but "
              "this start kept no log of it (QAV_LIN_LOGKEEP keeps none, or there was none): no "
              "seat is carried");
}

}  // namespace
