/*
 * Checks HandleRequest against a table: each case encodes a plain request and hands it to a store
 * whose model CAM has one of two seats taken, then compares command, model, success, reply and the
 * free seats after.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include "common/codec.h"

namespace {

struct RequestCase {
    const char* title;
    std::string plain;  // encoded before it is handled, as a client sends it
    char command;
    std::string model;
    bool success;
    std::string reply;
    int free_after;  // free seats of CAM (2 seats, 1 taken before each case)
};

// Failures name the case by its title.
void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.title;
}

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, DecodesAppliesAndAnswers) {
    CReadLicense store;
    _Model cam;
    cam.strName = "CAM";
    cam.nSeatCount = cam.nAvailable = 2;
    store.AddModel(cam);
    // One seat is taken first, so a take and a give-back can each succeed.
    ASSERT_EQ(store.ApplySeat("CAM"), 1);

    const RequestCase& c = GetParam();
    const RequestOutcome outcome = HandleRequest(store, qav::EncodeText(c.plain));
    EXPECT_EQ(outcome.command, c.command);
    EXPECT_EQ(outcome.model, c.model);
    EXPECT_EQ(outcome.success, c.success);
    EXPECT_EQ(outcome.reply, c.reply);
    EXPECT_EQ(store.GetAvailable("CAM"), c.free_after);
}

// The first byte is the command and ten filler bytes follow; the rest, line ends included, is the
// model. An eleven-byte or empty request gives kNoCommand and no model; at twelve bytes the
// command is read.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestTest,
    ::testing::Values(
        RequestCase{"take", "+0123456789CAM", '+', "CAM", true, "+CAM+", 0},
        RequestCase{"give back", "-0123456789CAM", '-', "CAM", true, "-CAM-", 2},
        RequestCase{"unknown model", "+0123456789CAX", '+', "CAX", false, "errorCAX", 1},
        RequestCase{"lower case", "+0123456789cam", '+', "cam", false, "errorcam", 1},
        RequestCase{"trailing line end", "+0123456789CAM\r\n", '+', "CAM\r\n", false,
                    "errorCAM\r\n", 1},
        RequestCase{"other command", "*0123456789CAM", '*', "CAM", false, "errorCAM", 1},
        RequestCase{"eleven bytes", "+0123456789", kNoCommand, "", false, "error", 1},
        RequestCase{"empty", "", kNoCommand, "", false, "error", 1},
        RequestCase{"twelve bytes", "+0123456789C", '+', "C", false, "errorC", 1}));

}  // namespace
