/*
 * Drives CReadLicense's seat table directly: MakeModel builds records as a file read would,
 * AddModel stores them, and the tests check that ApplySeat and ReleaseSeat give 1 on success and
 * -1 on refusal, that names match exactly, that records keep table order and that copies hold
 * their own counts.
 */
#include <gtest/gtest.h>

#include "store/read_license.h"

namespace {

// Both counts start at seats. As uint32_t, a seats value of -1 is stored as 4294967295.
_Model MakeModel(const std::string& name, uint32_t seats) {
    _Model model;
    model.strTag = "INCREMENT";
    model.strName = name;
    model.nSeatCount = seats;
    model.nAvailable = seats;
    return model;
}

// The getters overwrite "x" and 1, so an empty server and port 0 are what a new store holds.
TEST(SeatTable, NewStoreIsEmptyAndNotLoaded) {
    CReadLicense store;
    std::string server = "x";
    int port = 1;
    store.GetServer(server);
    store.GetPort(port);
    EXPECT_FALSE(store.IsLoaded());
    EXPECT_EQ(server, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(store.GetModelCount(), 0);
    store.SetLoaded(true);
    EXPECT_TRUE(store.IsLoaded());
}

// ApplySeat refuses once available reaches 0; ReleaseSeat refuses once available is back at the
// seat count.
TEST(SeatTable, TakesUntilNoSeatIsFreeAndGivesBackUntilAllAreFree) {
    CReadLicense store;
    store.AddModel(MakeModel("CAM", 2));
    EXPECT_EQ(store.ApplySeat("CAM"), 1);
    EXPECT_EQ(store.ApplySeat("CAM"), 1);
    EXPECT_EQ(store.ApplySeat("CAM"), -1);
    EXPECT_EQ(store.GetAvailable("CAM"), 0);
    EXPECT_EQ(store.ReleaseSeat("CAM"), 1);
    EXPECT_EQ(store.ReleaseSeat("CAM"), 1);
    EXPECT_EQ(store.ReleaseSeat("CAM"), -1);
    EXPECT_EQ(store.GetAvailable("CAM"), 2);
    EXPECT_EQ(store.GetSeatCount("CAM"), 2);
}

TEST(SeatTable, ModelWithoutSeatsRefusesBothOperations) {
    CReadLicense store;
    store.AddModel(MakeModel("ZERO", 0));
    EXPECT_EQ(store.ApplySeat("ZERO"), -1);
    EXPECT_EQ(store.ReleaseSeat("ZERO"), -1);
    EXPECT_EQ(store.GetAvailable("ZERO"), 0);
}

// The getters read the stored maximum back as -1. ApplySeat refuses at -1; each release is
// expected to succeed, taking available from -1 to 0 and then to 1, and only then does ApplySeat
// grant.
TEST(SeatTable, NegativeFileCountNeverGivesASeatAndWrapsOnRelease) {
    CReadLicense store;
    store.AddModel(MakeModel("NEG", static_cast<uint32_t>(-1)));
    EXPECT_EQ(store.GetSeatCount("NEG"), -1);
    EXPECT_EQ(store.GetAvailable("NEG"), -1);
    EXPECT_EQ(store.ApplySeat("NEG"), -1);
    EXPECT_EQ(store.ReleaseSeat("NEG"), 1);
    EXPECT_EQ(store.GetAvailable("NEG"), 0);
    EXPECT_EQ(store.ApplySeat("NEG"), -1);
    EXPECT_EQ(store.ReleaseSeat("NEG"), 1);
    EXPECT_EQ(store.ApplySeat("NEG"), 1);
}

TEST(SeatTable, NamesMatchExactlyWithCase) {
    CReadLicense store;
    store.AddModel(MakeModel("CAM", 1));
    for (const char* other : {"cam", "Cam", "CAM ", " CAM", "CAM\n", "CA", ""}) {
        EXPECT_EQ(store.FindModel(other), -1) << other;
        EXPECT_EQ(store.ApplySeat(other), -1) << other;
        EXPECT_EQ(store.ReleaseSeat(other), -1) << other;
        EXPECT_EQ(store.GetSeatCount(other), 0) << other;
        EXPECT_EQ(store.GetAvailable(other), 0) << other;
    }
    EXPECT_EQ(store.GetAvailable("CAM"), 1);
}

// An index outside the table still returns 0, but with the name cleared.
TEST(SeatTable, ModelNamesByIndexInTableOrder) {
    CReadLicense store;
    store.AddModel(MakeModel("B", 1));
    store.AddModel(MakeModel("A", 1));
    std::string name = "junk";
    EXPECT_EQ(store.GetModelName(0, name), 0);
    EXPECT_EQ(name, "B");
    EXPECT_EQ(store.GetModelName(1, name), 0);
    EXPECT_EQ(name, "A");
    for (int outside : {2, -1, 1 << 30}) {
        name = "junk";
        EXPECT_EQ(store.GetModelName(outside, name), 0);
        EXPECT_EQ(name, "");
    }
}

// FindModel stops at the first match, so the second DUP record is counted but never reached by
// name.
TEST(SeatTable, RepeatedNameResolvesToItsFirstRecord) {
    CReadLicense store;
    store.AddModel(MakeModel("DUP", 1));
    store.AddModel(MakeModel("DUP", 5));
    EXPECT_EQ(store.FindModel("DUP"), 0);
    EXPECT_EQ(store.GetSeatCount("DUP"), 1);
    EXPECT_EQ(store.GetModelCount(), 2);
}

// AddModel returns the new record's index, here 0 to 119; taking M77 must leave M78 untouched.
TEST(SeatTable, AddReturnsTheCountBeforeTheCallPastTheGrowthStep) {
    CReadLicense store;
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(store.AddModel(MakeModel("M" + std::to_string(i), 1)), i);
    }
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(store.FindModel("M" + std::to_string(i)), i);
    }
    EXPECT_EQ(store.ApplySeat("M77"), 1);
    EXPECT_EQ(store.GetAvailable("M77"), 0);
    EXPECT_EQ(store.GetAvailable("M78"), 1);
}

// The copy holds its own counts: a seat taken in it is still free in the original.
TEST(SeatTable, CopiesOfTheStoreAreIndependent) {
    CReadLicense store;
    store.AddModel(MakeModel("CAM", 1));
    CReadLicense copy = store;
    EXPECT_EQ(copy.ApplySeat("CAM"), 1);
    EXPECT_EQ(store.GetAvailable("CAM"), 1);
    EXPECT_EQ(copy.GetAvailable("CAM"), 0);
}

}  // namespace
