// The server's writer and the usage reader agree on every log the server can write: tables
// and requests of any bytes go through the real model file reader, request handling and
// activity log, and the replay of the file must count each request as the server answered it.
#include "tests/usage/round_trip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "common/codec.h"
#include "config/machine_env.h"
#include "server/activity_log.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

class RoundTripTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = qavtest::ScratchDir() + "round_trip.log";
        ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", log_), 0);
    }
    void TearDown() override {
        DeleteMachineEnvVar("QAV_LIN_LOGFILE");
        std::remove(log_.c_str());
    }

    // Serves the scenario with the server's own log writer; "" when the replay agrees.
    std::string RoundTrip(const qavtest::Scenario& scenario) {
        CReadLicense store;
        const std::vector<qavtest::Served> served = qavtest::Serve(
            scenario, store, [](const CReadLicense& table) { WriteLogEvent(table, LOG_STARTUP); },
            [](const qavtest::Served& s) {
                WriteRequestLog(s.address, s.model, s.command, s.success);
            });
        return qavtest::CompareReplay(qavtest::ReadFileBytes(log_), served, store);
    }

    std::string log_;
};

qavtest::Scenario::Request Sent(const std::string& plain) {
    return {"10.0.0.1", qav::EncodeText(plain)};
}

// Each layout a reader once took wrong, with lines the server writes.
TEST_F(RoundTripTest, EveryLayoutTheWriterMakesIsReadAsTheServerAnswered) {
    const std::string control_name = "CA\x01M";
    const std::string long_control(300, '\x02');
    const struct {
        const char* what;
        std::string model_file;
        std::vector<std::string> requests;  // plain: command, ten bytes, name
    } cases[] = {
        {"no command word, a long name that begins like an address",
         "INCREMENT MODEL=CAM CK=1\n",
         {"?QAVCLI/1.0deadbeef0123456789abcdef", "?QAVCLI/1.01234567890123456789.5",
          "?QAVCLI/1.0[::1]:%abcdefABCDEF01234567"}},
        {"no command word, a name that begins with a command word's text",
         "INCREMENT MODEL=CAM CK=1\n",
         {"?QAVCLI/1.0Apply   123456789", "?QAVCLI/1.0Release 123456789",
          "?QAVCLI/1.0   Apply   xxxxxxxxxxxxxxxxxxxxxxxx   CAM",
          "?QAVCLI/1.0   Release xxxxxxxxxxxxxxxxxxxxxxxx   CAM", "+QAVCLI/1.0CAM"}},
        {"a model with an empty name",
         "INCREMENT MODEL= CK=2\nINCREMENT MODEL=CAM CK=1\n",
         {"+QAVCLI/1.0CAM", "+QAVCLI/1.0 ", "-QAVCLI/1.0CAM"}},
        {"a name with blanks in front is not the model's",
         "INCREMENT MODEL=CAM CK=1\n",
         {"+QAVCLI/1.0CAM", "+QAVCLI/1.0 CAM", "+QAVCLI/1.0    CAM", "-QAVCLI/1.0  CAM",
          "+QAVCLI/1.0CAM"}},
        {"a model whose name holds control bytes",
         "INCREMENT MODEL=" + control_name + " CK=2\n",
         {"+QAVCLI/1.0" + control_name, "+QAVCLI/1.0CA\\x01M", "-QAVCLI/1.0" + control_name,
          "+QAVCLI/1.0" + control_name}},
        {"a model whose escaped name is cut in the log",
         "INCREMENT MODEL=" + long_control + " CK=1\n",
         {"+QAVCLI/1.0" + long_control, "+QAVCLI/1.0" + long_control}},
        {"a count of -1: a give-back carries the free count past the top",
         "INCREMENT MODEL=NEG CK=-1\n",
         {"+QAVCLI/1.0NEG", "-QAVCLI/1.0NEG", "+QAVCLI/1.0NEG", "-QAVCLI/1.0NEG", "+QAVCLI/1.0NEG",
          "+QAVCLI/1.0NEG"}},
        {"a backslash is the name's own",
         "INCREMENT MODEL=A\\X41 CK=1\nINCREMENT MODEL=AA CK=1\n",
         {"+QAVCLI/1.0A\\X41", "+QAVCLI/1.0AA", "+QAVCLI/1.0A\\x41"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qavtest::Scenario scenario;
        scenario.model_file = c.model_file;
        for (const std::string& plain : c.requests) {
            scenario.requests.push_back(Sent(plain));
        }
        EXPECT_EQ(RoundTrip(scenario), "");
    }
}

// Names with backslashes, as the log must show them to people, written out here rather than
// made by the layout under test; the replay must still count them as the server answered.
TEST_F(RoundTripTest, BackslashesStayTheNamesOwnUnlessTheyReadAsEscapes) {
    const struct {
        const char* what;
        std::string model;         // in the model file
        std::string name;          // in the request
        std::string request_line;  // as logged
    } cases[] = {
        {"a GBK character whose second byte is a backslash",
         "\x87\x5C"
         "AB",
         "\x87\x5C"
         "AB",
         "            10.0.0.1   Apply                   \x87\\AB   Successed..."},
        {"a name whose text reads as an escape", "CAM", "A\\x41",
         "            10.0.0.1   Apply               A\\x5Cx41   Failed...   "},
        {"backslashes before other bytes", "A\\B\\XZ", "A\\B\\XZ",
         "            10.0.0.1   Apply                 A\\B\\XZ   Successed..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qavtest::Scenario scenario;
        scenario.model_file = "INCREMENT MODEL=" + c.model + " CK=1\n";
        scenario.requests.push_back(Sent("+QAVCLI/1.0" + c.name));
        EXPECT_EQ(RoundTrip(scenario), "");
        const std::string log = qavtest::ReadFileBytes(log_);
        EXPECT_NE(log.find(c.request_line), std::string::npos) << log;
    }
}

// Random tables and requests: any bytes, empty and long names, every command byte.
TEST_F(RoundTripTest, RandomTablesAndRequestsReplayToTheServersTable) {
    std::mt19937 random(2026);
    for (int round = 0; round < 200; ++round) {
        std::string bytes(random() % 1500, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(random());
        }
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(RoundTrip(qavtest::ScenarioFromBytes(bytes)), "");
    }
}

}  // namespace
