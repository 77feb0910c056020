#include "service/service_commands.h"

#include <gtest/gtest.h>

#include "service/service_runtime.h"
#include "tests/service/fake_host.h"

namespace {

using Events = std::vector<std::string>;
using Sleeps = std::vector<int>;

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override { FillServiceName(); }
    void TearDown() override { EXPECT_EQ(host.open_handles, 0) << "a handle was left open"; }
    FakeHost host;
};

TEST_F(CommandTest, InstallCreatesAnAutoStartOwnProcessService) {
    host.installed = false;
    CmdInstall();
    EXPECT_EQ(host.events, Events{"QavlinServer installed.\n"});
    EXPECT_EQ(host.created.name, "QavlinServer");
    EXPECT_EQ(host.created.display_name, "QavlinServer");
    EXPECT_EQ(host.created.access, 0xF01FFu);
    EXPECT_EQ(host.created.type, 0x10u);
    EXPECT_EQ(host.created.start_type, 2u);
    EXPECT_EQ(host.created.error_control, 1u);
    // Quoted, since the path holds a blank.
    EXPECT_EQ(host.created.binary_path, "\"C:\\Program Files\\Qavlin\\QavlinServer.exe\"");
    EXPECT_EQ(host.last_access, 0xF003Fu);
    EXPECT_EQ(host.service_access, std::vector<uint32_t>{1});  // the installed check
    EXPECT_EQ(host.console, "");
    // The program itself, unquoted, is the message file of its event source.
    EXPECT_EQ(host.event_sources,
              Events{"register QavlinServer C:\\Program Files\\Qavlin\\QavlinServer.exe"});
}

TEST_F(CommandTest, InstallFailures) {
    host.installed = false;
    host.module_ok = false;
    CmdInstall();
    host.module_ok = true;
    host.manager_opens = {false, false};  // the installed check, then the install itself
    CmdInstall();
    host.create_ok = false;
    CmdInstall();
    EXPECT_EQ(host.events, (Events{"Unable to install QavlinServer-QavlinServer\n",
                                   "OpenSCManager failed - QavlinServer\n",
                                   "Create Service failed - QavlinServer\n"}));
    EXPECT_TRUE(host.event_sources.empty()) << "a source registered for no service";
}

TEST_F(CommandTest, InstallOfAnInstalledServiceIsSilent) {
    CmdInstall();
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.console, "");
}

TEST_F(CommandTest, RemoveStopsARunningServiceFirst) {
    host.states = {3, 3, 1};
    CmdRemove();
    EXPECT_EQ(host.console, "Stopping QavlinServer.....\nQavlinServer stopped.\n");
    EXPECT_EQ(host.sleeps, (Sleeps{2000, 1000, 1000}));
    EXPECT_EQ(host.controls, std::vector<uint32_t>{1});
    EXPECT_EQ(host.events, Events{"QavlinServer removed\n"});
    EXPECT_EQ(host.event_sources, Events{"remove QavlinServer"});
}

TEST_F(CommandTest, RemoveWhenTheStopIsRefusedOrTheDeleteFails) {
    host.control_ok = false;
    host.delete_ok = false;
    CmdRemove();
    EXPECT_EQ(host.console, "");
    EXPECT_TRUE(host.sleeps.empty());
    EXPECT_EQ(host.events, Events{"DeleteService failed \n"});
    EXPECT_TRUE(host.event_sources.empty()) << "the source of a service that stays";
}

TEST_F(CommandTest, RemoveReportsAServiceThatDoesNotStop) {
    host.states = {4};
    CmdRemove();
    EXPECT_EQ(host.console, "Stopping QavlinServer...\nQavlinServer failed to stop.\n");
}

TEST_F(CommandTest, RemoveWithoutAServiceOrManager) {
    host.installed = false;
    CmdRemove();
    host.installed = true;
    host.manager_opens = {true, false};
    CmdRemove();
    EXPECT_TRUE(host.events.empty());
    EXPECT_EQ(host.message_boxes,
              std::vector<std::string>{"QavlinServer: Couldn't open service manager"});
}

TEST_F(CommandTest, InfoOnAStoppedService) {
    host.states = {1};
    CmdInfo();
    EXPECT_EQ(host.console,
              "OpenService QavlinServer \n"
              "SERVICE_STOPPED\n"
              "SERVICE_WIN32_OWN_PROCESS\n"
              "Server dsiplay name=QavlinServer\n"
              "File path=C:\\Qavlin\\QavlinServer.exe\n");
    EXPECT_EQ(host.config_area, 500u);
    EXPECT_TRUE(host.events.empty());
}

TEST_F(CommandTest, InfoOnARunningServiceHasNoTypeLine) {
    host.states = {4};
    host.type = 0x110;
    CmdInfo();
    EXPECT_EQ(host.console,
              "OpenService QavlinServer \n"
              "SERVICE_RUNNING\n"
              "Server dsiplay name=QavlinServer\n"
              "File path=C:\\Qavlin\\QavlinServer.exe\n");
}

// Every state line and every type line of the information command, the unknown ones
// (which print nothing) among them, and the one with its trailing blank.
TEST_F(CommandTest, InfoShowsEachStateAndTypeLine) {
    const struct {
        uint32_t state;
        uint32_t type;
        const char* lines;
    } cases[] = {
        {1, 0x10, "SERVICE_STOPPED\nSERVICE_WIN32_OWN_PROCESS\n"},
        {2, 0x10, "SERVICE_START_PENDING\nSERVICE_WIN32_OWN_PROCESS\n"},
        {3, 0x10, "SERVICE_STOP_PENDING\nSERVICE_WIN32_OWN_PROCESS\n"},
        {4, 0x10, "SERVICE_RUNNING\nSERVICE_WIN32_OWN_PROCESS\n"},
        {5, 0x10, "SERVICE_CONTINUE_PENDING\nSERVICE_WIN32_OWN_PROCESS\n"},
        {6, 0x10, "SERVICE_PAUSE_PENDING\nSERVICE_WIN32_OWN_PROCESS\n"},
        {7, 0x10, "SERVICE_PAUSED\nSERVICE_WIN32_OWN_PROCESS\n"},
        {8, 0x10, "SERVICE_WIN32_OWN_PROCESS\n"},
        {1, 0x1, "SERVICE_STOPPED\nSERVICE_KERNEL_DRIVER\n"},
        {1, 0x2, "SERVICE_STOPPED\nSERVICE_FILE_SYSTEM_DRIVER\n"},
        {1, 0x20, "SERVICE_STOPPED\nSERVICE_WIN32_SHARE_PROCESS\n"},
        {1, 0x100, "SERVICE_STOPPED\nSERVICE_INTERACTIVE_PROCESS \n"},
        {1, 0x110, "SERVICE_STOPPED\n"},
    };
    for (const auto& c : cases) {
        FakeHost fresh;
        fresh.states = {c.state};
        fresh.type = c.type;
        CmdInfo();
        EXPECT_EQ(fresh.console, std::string("OpenService QavlinServer \n") + c.lines +
                                     "Server dsiplay name=QavlinServer\n"
                                     "File path=C:\\Qavlin\\QavlinServer.exe\n")
            << "state " << c.state << ", type 0x" << std::hex << c.type;
        EXPECT_EQ(fresh.open_handles, 0);
    }
}

TEST_F(CommandTest, InfoWhenTheConfigurationCannotBeRead) {
    host.states = {1};
    host.config_ok = false;
    CmdInfo();
    EXPECT_EQ(host.console,
              "OpenService QavlinServer \n"
              "SERVICE_STOPPED\n"
              "SERVICE_WIN32_OWN_PROCESS\n"
              "can't read the service configuration\n");
}

TEST_F(CommandTest, InfoFailures) {
    host.manager_opens = {false};
    CmdInfo();
    host.installed = false;
    CmdInfo();
    host.installed = true;
    host.query_ok = false;
    CmdInfo();
    EXPECT_EQ(host.console,
              "OpenSCManager failed \n"
              "can't OpenService QavlinServer \n"
              "OpenService QavlinServer \nq no\n");
}

TEST_F(CommandTest, StopWaitsOneSecondBetweenQueries) {
    host.states = {3, 1};
    CmdStop();
    EXPECT_EQ(host.console, "Stopping QavlinServer..\nQavlinServer stopped.\n");
    EXPECT_EQ(host.sleeps, (Sleeps{1000, 1000}));
    EXPECT_EQ(host.events, Events{""});
}

TEST_F(CommandTest, StopOfAStoppedServicePrintsNothing) {
    host.control_ok = false;
    CmdStop();
    EXPECT_EQ(host.console, "");
    EXPECT_EQ(host.events, Events{""});
}

TEST_F(CommandTest, StopFailures) {
    host.manager_opens = {false};
    CmdStop();
    host.installed = false;
    CmdStop();
    EXPECT_EQ(host.events,
              (Events{"OpenSCManager failed \n", "OpenService failed - QavlinServer\n"}));
}

TEST_F(CommandTest, StartWaitsThreeSecondsThenHalfSeconds) {
    host.states = {2, 2, 4};
    CmdStart();
    EXPECT_EQ(host.console, "Starting QavlinServer.....");
    EXPECT_EQ(host.sleeps, (Sleeps{3000, 500, 500}));
    EXPECT_EQ(host.events, Events{"\nQavlinServer running.\n"});
}

TEST_F(CommandTest, StartInstallsFirstAndReportsAServiceThatStoppedAtOnce) {
    host.installed = false;
    host.states = {1};
    CmdStart();  // the fake's service stays "not installed": the open after the install fails
    host.installed = true;
    CmdStart();
    EXPECT_EQ(host.events,
              (Events{"QavlinServer installed.\n", "OpenService failed - QavlinServer\n",
                      "\nQavlinServer failed to run.\n"}));
}

TEST_F(CommandTest, StartOfARunningServiceOnlyQueries) {
    host.start_ok = false;
    host.states = {4};
    CmdStart();
    host.query_ok = false;
    CmdStart();
    EXPECT_EQ(host.console, "");
    EXPECT_TRUE(host.sleeps.empty());
    EXPECT_EQ(host.events,
              (Events{"\nQavlinServer running.\n", "\nQavlinServer failed to run.\n"}));
}

TEST_F(CommandTest, StartWithoutTheRightToManage) {
    // The installed checks of start and install, the install, then the start itself.
    host.manager_opens = {false, false, false, false};
    CmdStart();
    EXPECT_EQ(host.events,
              (Events{"OpenSCManager failed - QavlinServer\n", "OpenSCManager failed \n"}));
}

}  // namespace
