/*
 * Drives each service command (install, remove, start, stop, info) against fakes of the service
 * manager, the event log and the console, and checks what each command writes, where it writes it,
 * and which calls it makes. In a CommandTest the three fakes share one CallLog, so calls across
 * all of them are recorded in a single ordered list. A test that builds fresh fakes works through
 * those instead of the fixture's. Flags and queues on the fakes (installed, manager_opens, states
 * and the *_ok switches) set up each failure, and every test must leave no handle open.
 */
#include "service/service_commands.h"

#include <gtest/gtest.h>

#include "service/service_runtime.h"
#include "tests/service/fakes.h"

namespace {

using Events = std::vector<std::string>;
using Sleeps = std::vector<int>;

// The fakes all write into calls, which is declared first so it is built before, and destroyed
// after, the fakes that hold its address.
class CommandTest : public ::testing::Test {
  protected:
    // The commands name the service through the global name, so that name is filled before each
    // test.
    void SetUp() override { FillServiceName(); }
    // Runs after the test body, so a command that returns early on a failure without closing a
    // handle fails here.
    void TearDown() override { EXPECT_EQ(manager.LiveHandles(), 0u) << "a handle was left open"; }
    CallLog calls;
    FakeServiceManager manager{&calls};
    FakeEventLog events{&calls};
    FakeConsole console{&calls};
};

// A handle is closed by the manager that gave it out, even when another has been put in
// place since (the fake fails the test when it is asked to close a handle it never gave).
TEST(ManagerHandleOwner, ClosesThroughTheManagerThatOpenedIt) {
    FakeServiceManager first;
    // Handles #1 (manager) and #2 (service) both come from first, which the count of 2 below
    // confirms.
    platform::ScopedManager manager(first, first.OpenManager(platform::kScManagerAllAccess));
    platform::ScopedService service(
        first, first.OpenServiceHandle(manager.get(), "QavlinServer", platform::kServiceAllAccess));
    ASSERT_EQ(first.LiveHandles(), 2u);
    {
        FakeServiceManager second;  // now the one in use
        platform::ScopedService moved = std::move(service);
        // Both resets happen while second is the fake in use; second holding no handle shows that
        // neither close went to it, and first reaching zero shows that both went back to first.
        moved.reset();
        manager.reset();
        EXPECT_EQ(second.LiveHandles(), 0u);
    }
    EXPECT_EQ(first.LiveHandles(), 0u);
}

TEST_F(CommandTest, InstallCreatesAnAutoStartOwnProcessService) {
    // The service starts out uninstalled, so the installed check fails and the install goes ahead.
    manager.installed = false;
    CmdInstall();
    EXPECT_EQ(events.Texts(), Events{"QavlinServer installed.\n"});
    EXPECT_EQ(manager.created.name, "QavlinServer");
    EXPECT_EQ(manager.created.display_name, "QavlinServer");
    EXPECT_EQ(manager.created.access, 0xF01FFu);
    // 0x10 is the type the info table below prints as SERVICE_WIN32_OWN_PROCESS, and the test name
    // calls start type 2 auto start.
    EXPECT_EQ(manager.created.type, 0x10u);
    EXPECT_EQ(manager.created.start_type, 2u);
    EXPECT_EQ(manager.created.error_control, 1u);
    // Quoted, since the path holds a blank.
    EXPECT_EQ(manager.created.binary_path, "\"C:\\Program Files\\Qavlin\\QavlinServer.exe\"");
    EXPECT_EQ(manager.last_access, 0xF003Fu);
    EXPECT_EQ(manager.service_access, std::vector<uint32_t>{1});  // the installed check
    EXPECT_EQ(console.text, "");
    // The program itself, unquoted, is the message file of its event source.
    EXPECT_EQ(events.registrations,
              Events{"register QavlinServer C:\\Program Files\\Qavlin\\QavlinServer.exe"});
}

// Three failures in turn, each reported as one event: the module path, the manager open, then the
// service creation.
TEST_F(CommandTest, InstallFailures) {
    manager.installed = false;
    manager.module_ok = false;
    CmdInstall();
    manager.module_ok = true;
    // Each manager open takes the next entry. Both entries are used up here, so the third call's
    // opens succeed and reach the create, which then fails.
    manager.manager_opens = {false, false};  // the installed check, then the install itself
    CmdInstall();
    manager.create_ok = false;
    CmdInstall();
    EXPECT_EQ(events.Texts(), (Events{"Unable to install QavlinServer-QavlinServer\n",
                                      "OpenSCManager failed - QavlinServer\n",
                                      "Create Service failed - QavlinServer\n"}));
    EXPECT_TRUE(events.registrations.empty()) << "a source registered for no service";
}

// The fake starts out installed, so install stops after its check and writes no event and no
// console text.
TEST_F(CommandTest, InstallOfAnInstalledServiceIsSilent) {
    CmdInstall();
    EXPECT_TRUE(events.Texts().empty());
    EXPECT_EQ(console.text, "");
}

TEST_F(CommandTest, RemoveStopsARunningServiceFirst) {
    // Each query takes the next state. After the stop request and a 2000 ms wait the first query
    // sees 3 (stop pending), a 1000 ms wait gives 3 again, and another gives 1 (stopped), hence
    // three waits.
    manager.states = {3, 3, 1};
    CmdRemove();
    EXPECT_EQ(console.text, "Stopping QavlinServer.....\nQavlinServer stopped.\n");
    EXPECT_EQ(manager.sleeps, (Sleeps{2000, 1000, 1000}));
    // Exactly one control request, with code 1, goes to the service.
    EXPECT_EQ(manager.controls, std::vector<uint32_t>{1});
    EXPECT_EQ(events.Texts(), Events{"QavlinServer removed\n"});
    // The event source is removed only once the service itself is deleted.
    EXPECT_EQ(events.registrations, Events{"remove QavlinServer"});
}

TEST_F(CommandTest, RemoveWhenTheStopIsRefusedOrTheDeleteFails) {
    // A refused stop skips all waiting and console text; the delete still runs, and its failure is
    // the only event.
    manager.control_ok = false;
    manager.delete_ok = false;
    CmdRemove();
    EXPECT_EQ(console.text, "");
    EXPECT_TRUE(manager.sleeps.empty());
    EXPECT_EQ(events.Texts(), Events{"DeleteService failed \n"});
    EXPECT_TRUE(events.registrations.empty()) << "the source of a service that stays";
}

TEST_F(CommandTest, RemoveReportsAServiceThatDoesNotStop) {
    // The single state 4 (running) is not stop pending, so the wait ends at once and, the service
    // not being stopped, the failure line follows.
    manager.states = {4};
    CmdRemove();
    EXPECT_EQ(console.text, "Stopping QavlinServer...\nQavlinServer failed to stop.\n");
}

TEST_F(CommandTest, RemoveWithoutAServiceOrManager) {
    // With no service installed, remove returns without a word.
    manager.installed = false;
    CmdRemove();
    manager.installed = true;
    // The installed check gets its manager, but remove's own open fails, and that is told in a
    // message box, not as an event.
    manager.manager_opens = {true, false};
    CmdRemove();
    EXPECT_TRUE(events.Texts().empty());
    EXPECT_EQ(console.message_boxes,
              std::vector<std::string>{"QavlinServer: Couldn't open service manager"});
}

// Every state line and every type line of the information command, the unknown ones
// (which print nothing) among them, the one with its trailing blank, and a running service
// as the manager reports it (0x110, which prints no type line). Nothing goes to the events.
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
        {4, 0x110, "SERVICE_RUNNING\n"},
    };
    // Each case builds fresh fakes that take over from the fixture's for that round; info queries
    // the state once, so one entry in states is enough.
    for (const auto& c : cases) {
        FakeServiceManager fresh;
        FakeConsole fresh_console;
        fresh.states = {c.state};
        fresh.type = c.type;
        CmdInfo();
        EXPECT_EQ(fresh_console.text, std::string("OpenService QavlinServer \n") + c.lines +
                                          "Server dsiplay name=QavlinServer\n"
                                          "File path=C:\\Qavlin\\QavlinServer.exe\n")
            << "state " << c.state << ", type 0x" << std::hex << c.type;
        // The configuration is queried with a 500-byte buffer.
        EXPECT_EQ(fresh.config_area, 500u);
        EXPECT_EQ(fresh.LiveHandles(), 0u);
    }
    EXPECT_TRUE(events.Texts().empty());
}

TEST_F(CommandTest, InfoWhenTheConfigurationCannotBeRead) {
    // When the configuration query fails, the state and type lines are still printed, and the
    // message takes the place of the name and path lines.
    manager.states = {1};
    manager.config_ok = false;
    CmdInfo();
    EXPECT_EQ(console.text,
              "OpenService QavlinServer \n"
              "SERVICE_STOPPED\n"
              "SERVICE_WIN32_OWN_PROCESS\n"
              "can't read the service configuration\n");
}

TEST_F(CommandTest, InfoFailures) {
    // Three failures in turn (manager open, service open, status query), each ending info with its
    // own console line.
    manager.manager_opens = {false};
    CmdInfo();
    manager.installed = false;
    CmdInfo();
    manager.installed = true;
    manager.query_ok = false;
    CmdInfo();
    EXPECT_EQ(console.text,
              "OpenSCManager failed \n"
              "can't OpenService QavlinServer \n"
              "OpenService QavlinServer \nq no\n");
}

TEST_F(CommandTest, StopWaitsOneSecondBetweenQueries) {
    // Stop waits 1000 ms before every query, the first included, unlike remove, which waits 2000
    // ms first.
    manager.states = {3, 1};
    CmdStop();
    EXPECT_EQ(console.text, "Stopping QavlinServer..\nQavlinServer stopped.\n");
    EXPECT_EQ(manager.sleeps, (Sleeps{1000, 1000}));
    // Stop writes one empty event even when the stop succeeds.
    EXPECT_EQ(events.Texts(), Events{""});
}

TEST_F(CommandTest, StopOfAStoppedServicePrintsNothing) {
    // A refused control request ends stop before any wait or console text, yet the empty event is
    // still written.
    manager.control_ok = false;
    CmdStop();
    EXPECT_EQ(console.text, "");
    EXPECT_EQ(events.Texts(), Events{""});
}

TEST_F(CommandTest, StopFailures) {
    // Stop reports these failures to the event log, not to the console.
    manager.manager_opens = {false};
    CmdStop();
    manager.installed = false;
    CmdStop();
    EXPECT_EQ(events.Texts(),
              (Events{"OpenSCManager failed \n", "OpenService failed - QavlinServer\n"}));
}

TEST_F(CommandTest, StartWaitsThreeSecondsThenHalfSeconds) {
    // Start waits 3000 ms, then 500 ms between queries while the state stays 2 (start pending):
    // the states 2, 2, 4 give three waits.
    manager.states = {2, 2, 4};
    CmdStart();
    EXPECT_EQ(console.text, "Starting QavlinServer.....");
    EXPECT_EQ(manager.sleeps, (Sleeps{3000, 500, 500}));
    // The progress dots go to the console, but the outcome line, with its leading newline, goes to
    // the event log.
    EXPECT_EQ(events.Texts(), Events{"\nQavlinServer running.\n"});
}

TEST_F(CommandTest, StartInstallsFirstAndReportsAServiceThatStoppedAtOnce) {
    // Start installs an uninstalled service first; the fake still reports it uninstalled, so the
    // open that follows fails and is told.
    manager.installed = false;
    manager.states = {1};
    CmdStart();  // the fake's service stays "not installed": the open after the install fails
    manager.installed = true;
    // Now installed, the service is started, but its first query shows 1 (stopped), so start
    // reports that it failed to run.
    CmdStart();
    EXPECT_EQ(events.Texts(),
              (Events{"QavlinServer installed.\n", "OpenService failed - QavlinServer\n",
                      "\nQavlinServer failed to run.\n"}));
}

TEST_F(CommandTest, StartOfARunningServiceOnlyQueries) {
    // A refused start is no error for a running service: the query alone decides the outcome, with
    // no waits.
    manager.start_ok = false;
    manager.states = {4};
    CmdStart();
    // When the query itself fails, the outcome is failed to run.
    manager.query_ok = false;
    CmdStart();
    EXPECT_EQ(console.text, "");
    EXPECT_TRUE(manager.sleeps.empty());
    EXPECT_EQ(events.Texts(),
              (Events{"\nQavlinServer running.\n", "\nQavlinServer failed to run.\n"}));
}

TEST_F(CommandTest, StartWithoutTheRightToManage) {
    // The installed checks of start and install, the install, then the start itself.
    manager.manager_opens = {false, false, false, false};
    CmdStart();
    // The two installed checks fail without a word; only the install's open and start's own open
    // are told.
    EXPECT_EQ(events.Texts(),
              (Events{"OpenSCManager failed - QavlinServer\n", "OpenSCManager failed \n"}));
}

// Each command opens what it needs, closes the service before the manager, and writes its
// event where the event log can still name the service: the whole order of the calls, for
// the main path of every command that changes the service.
TEST_F(CommandTest, EachCommandKeepsItsOrderOfCallsAndCloses) {
    using Calls = std::vector<std::string>;
    // Each case runs one command against fresh fakes that share a new log, with handles numbered
    // from #1 in the order they are opened.
    const struct {
        const char* command;
        void (*run)();
        bool installed;
        std::deque<uint32_t> states;
        Calls calls;
    } cases[] = {
        {"install",
         CmdInstall,
         false,
         {1},
         {"open manager #1", "open service: refused", "close manager #1", "open manager #2",
          "create service #3", "close service #3", "register event messages", "close manager #2",
          "event QavlinServer installed.\n"}},
        {"remove",
         CmdRemove,
         true,
         {3, 1},
         {"open manager #1", "open service #2", "close service #2", "close manager #1",
          "open manager #3", "open service #4", "control #4 1", "sleep 2000", "query #4",
          "sleep 1000", "query #4", "delete #4", "close service #4", "event QavlinServer removed\n",
          "remove event messages", "close manager #3"}},
        {"start",
         CmdStart,
         true,
         {2, 4},
         {"open manager #1", "open service #2", "close service #2", "close manager #1",
          "open manager #3", "open service #4", "start #4", "sleep 3000", "query #4", "sleep 500",
          "query #4", "close service #4", "close manager #3", "event \nQavlinServer running.\n"}},
    };
    // Each command's installed check opens and closes its own manager and service first. Install's
    // check is refused, so its created service gets #3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        CallLog log;
        FakeServiceManager fresh(&log);
        FakeEventLog fresh_events(&log);
        fresh.installed = c.installed;
        fresh.states = c.states;
        c.run();
        EXPECT_EQ(log.Calls(), c.calls);
        EXPECT_EQ(fresh.LiveHandles(), 0u);
    }
}

// The stop event is written only after both handles are closed.
TEST_F(CommandTest, StopAndInfoCloseTheServiceThenTheManager) {
    manager.states = {3, 1};
    CmdStop();
    EXPECT_EQ(calls.Calls(),
              (std::vector<std::string>{"open manager #1", "open service #2", "control #2 1",
                                        "sleep 1000", "query #2", "sleep 1000", "query #2",
                                        "close service #2", "close manager #1", "event "}));
    // Clearing the log keeps the fake's handle count, so info's handles continue at #3 and #4.
    calls.Clear();
    CmdInfo();
    EXPECT_EQ(calls.Calls(), (std::vector<std::string>{"open manager #3", "open service #4",
                                                       "query #4", "query config #4",
                                                       "close service #4", "close manager #3"}));
}

}  // namespace
