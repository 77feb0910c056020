#include "service/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/service/fake_host.h"

namespace {

const char kUsageTail[] =
    "     \xD5\xE2\xC0\xEF\xB5\xC4server name "
    "\xD7\xA2\xB2\xE1\xB1\xED\xD6\xD0\xB5\xC4\xC3\xFB\xB3\xC6 \n";

std::string Usage(const std::string& program) {
    return program + " -install  to install the service\n" + program +
           " -remove   to remove the service\n" + program +
           " -info <server name/all>    to view server info\n" + program +
           " -contrl [server name] [stop|start] contrl server\n" + kUsageTail;
}

int RunEntry(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    return QavlinMain(static_cast<int>(arguments.size()), argv.data());
}

TEST(EntryRoutine, WithoutArgumentsItRunsTheDispatcher) {
    FakeHost host;
    EXPECT_EQ(RunEntry({"QavlinServer.exe"}), 0);
    EXPECT_EQ(host.console,
              "QavlinServer - install to install the service \n"
              "QavlinServer - remove to remove the service \n"
              "QavlinServer - debug to debug the service \n"
              "\n StartServiceCtrlDispatcher being called.\n"
              "This may take several seconds.Please wait.\n");
    EXPECT_EQ(host.dispatcher_name, "QavlinServer");
    EXPECT_EQ(host.events, std::vector<std::string>{"StartServiceCtrlDispatcher failed."});
    EXPECT_EQ(host.event_source, "QavlinServer");

    host.dispatcher_ok = true;
    host.events.clear();
    EXPECT_EQ(RunEntry({"QavlinServer.exe"}), 0);
    EXPECT_EQ(host.events, std::vector<std::string>{"StartServiceCtrlDispatcher OK."});
}

TEST(EntryRoutine, AnythingButACommandWordPrintsTheUsageWithTheProgramAsTyped) {
    for (const char* argument :
         {"-INFO", "install", "-debug", "", "-contrl", "-install ", "-infoall", "-"}) {
        FakeHost host;
        EXPECT_EQ(RunEntry({"C:\\Tools\\QavlinServer.exe", argument, "stop"}), 0);
        EXPECT_EQ(host.console, Usage("C:\\Tools\\QavlinServer.exe")) << argument;
        EXPECT_EQ(host.events, std::vector<std::string>{""}) << argument;
    }
}

TEST(EntryRoutine, UsageKeepsAProgramPathOfAnyLength) {
    const std::string program = "C:\\" + std::string(1500, 'd') + "\\QavlinServer.exe";
    FakeHost host;
    EXPECT_EQ(RunEntry({program, "-help"}), 0);
    EXPECT_EQ(host.console, Usage(program));
}

TEST(EntryRoutine, EachCommandWordRunsItsCommandThenAnEmptyClosingEvent) {
    struct Case {
        const char* word;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"-install", {""}},  // installed already: silent
        {"-remove", {"QavlinServer removed\n", ""}},
        {"-info", {""}},
        {"-stop", {"", ""}},
        {"-start", {"\nQavlinServer running.\n", ""}},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.control_ok = false;
        host.start_ok = false;
        host.states = {4};
        EXPECT_EQ(RunEntry({"QavlinServer.exe", c.word, "all"}), 0);
        EXPECT_EQ(host.events, c.events) << c.word;
    }
}

}  // namespace
