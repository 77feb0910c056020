/*
 * Runs the service entry routine QavlinMain with fakes in place of the console, event log, service
 * manager and service process, and checks what it prints, which events it reports and that it
 * closes the handles it opens.
 */
#include "service/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/service/fakes.h"

namespace {

// The usage text's last line, kept as bytes and compared byte for byte.
const char kUsageTail[] =
    "     \xD5\xE2\xC0\xEF\xB5\xC4server name "
    "\xD7\xA2\xB2\xE1\xB1\xED\xD6\xD0\xB5\xC4\xC3\xFB\xB3\xC6 \n";

// Each usage line starts with the program exactly as passed in argv[0].
std::string Usage(const std::string& program) {
    return program + " -install  to install the service\n" + program +
           " -remove   to remove the service\n" + program +
           " -info <server name/all>    to view server info\n" + program +
           " -contrl [server name] [stop|start] contrl server\n" + kUsageTail;
}

// The entry routine's result is 0 on every path, so only what it did is looked at.
void RunEntry(std::vector<std::string> arguments) {
    // The strings live in arguments, taken by value, for the whole call; argv ends with a null
    // like a C main's.
    std::vector<char*> argv;
    for (std::string& a : arguments) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    QavlinMain(static_cast<int>(arguments.size()), argv.data());
}

// The events of the entry routine: information, category 0, identifier 0, from the service's
// own source.
void ExpectEvents(FakeEventLog& log, const std::vector<std::string>& texts) {
    EXPECT_EQ(log.Texts(), texts);
    // Every event, whatever its text, must carry these fixed fields.
    for (const platform::Event& event : log.Events()) {
        EXPECT_EQ(event.source, "QavlinServer");
        EXPECT_EQ(event.type, platform::kEventInformation);
        EXPECT_EQ(event.category, 0);
        EXPECT_EQ(event.id, 0u);
    }
}

TEST(EntryRoutine, WithoutArgumentsItRunsTheDispatcher) {
    FakeServiceProcess process;
    FakeConsole console;
    FakeEventLog events;
    // dispatcher_ok is false by default, so the first run reports the failure; the second, with it
    // true, reports success.
    RunEntry({"QavlinServer.exe"});
    EXPECT_EQ(console.text,
              "QavlinServer - install to install the service \n"
              "QavlinServer - remove to remove the service \n"
              "QavlinServer - debug to debug the service \n"
              "\n StartServiceCtrlDispatcher being called.\n"
              "This may take several seconds.Please wait.\n");
    EXPECT_EQ(process.dispatcher_name, "QavlinServer");
    ExpectEvents(events, {"StartServiceCtrlDispatcher failed."});

    process.dispatcher_ok = true;
    events.Clear();
    RunEntry({"QavlinServer.exe"});
    ExpectEvents(events, {"StartServiceCtrlDispatcher OK."});
}

TEST(EntryRoutine, AnythingButACommandWordPrintsTheUsageWithTheProgramAsTyped) {
    // Wrong case, no dash, a trailing space, extra letters, an empty word, a lone dash, and also
    // -debug and -contrl: each prints the usage and one empty event.
    for (const char* argument :
         {"-INFO", "install", "-debug", "", "-contrl", "-install ", "-infoall", "-"}) {
        FakeConsole console;
        FakeEventLog events;
        RunEntry({"C:\\Tools\\QavlinServer.exe", argument, "stop"});
        EXPECT_EQ(console.text, Usage("C:\\Tools\\QavlinServer.exe")) << argument;
        ExpectEvents(events, {""});
    }
}

TEST(EntryRoutine, UsageKeepsAProgramPathOfAnyLength) {
    const std::string program = "C:\\" + std::string(1500, 'd') + "\\QavlinServer.exe";
    FakeConsole console;
    FakeEventLog events;
    RunEntry({program, "-help"});
    EXPECT_EQ(console.text, Usage(program));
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
        FakeServiceManager manager;
        FakeConsole console;
        FakeEventLog events;
        manager.control_ok = false;
        manager.start_ok = false;
        // Control and start fail, and every status query answers the same state.
        manager.states = {4};
        RunEntry({"QavlinServer.exe", c.word, "all"});
        SCOPED_TRACE(c.word);
        ExpectEvents(events, c.events);
        // Every manager and service handle a command opened must be closed again.
        EXPECT_EQ(manager.LiveHandles(), 0u);
    }
}

}  // namespace
