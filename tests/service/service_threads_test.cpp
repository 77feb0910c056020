// The service's two threads: the service thread serving requests, and the main thread
// delivering the stop control meanwhile. Built with ThreadSanitizer in the linux-tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client/seat_client.h"
#include "common/immortal.h"
#include "config/machine_env.h"
#include "platform/net.h"
#include "service/service_runtime.h"
#include "tests/service/fakes.h"
#include "tests/support/files.h"
#include "tests/support/patience.h"
#include "tests/support/private_state.h"

namespace {

TEST(ServiceThreads, StopControlWhileRequestsAreServed) {
    // Kept for the life of the process: the service thread goes on serving after the test,
    // as it does in the service until the process ends.
    static qav::Immortal<FakeServiceProcess> process;
    static qav::Immortal<FakeEventLog> events;
    (void)events;
    // Port 0: the system picks a free one, and the server says which once it listens.
    static qav::Immortal<std::promise<int>> listening;
    static qav::Immortal<ServeOptions> options;
    // What the manager had heard when the port began to listen.
    static qav::Immortal<std::vector<platform::ServiceStatus>> heard;
    options->on_listening = [](int port) {
        *heard = process->Reports();
        listening->set_value(port);
    };
    const std::string models = qavtest::ScratchDir() + "threads.lic";
    qavtest::WriteFileBytes(models, "SERVER h ANY 0\nINCREMENT MODEL=CAM CK=1000000\n");
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", models), 0);
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", qavtest::ScratchDir() + "threads.log"), 0);

    std::thread([] { RunService(*options); }).detach();
    std::future<int> port = listening->get_future();
    ASSERT_EQ(port.wait_for(std::chrono::milliseconds(qavtest::kPatienceMs)),
              std::future_status::ready);
    qavclient::SeatRequest request;
    request.port = port.get();
    request.model = "CAM";
    request.timeout_ms = qavtest::kPatienceMs;
    ASSERT_EQ(qavclient::TakeSeat(request), qavclient::SeatResult::kGranted);

    std::atomic<bool> done{false};
    std::atomic<int> granted{0};
    std::thread client([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            granted += qavclient::TakeSeat(request) == qavclient::SeatResult::kGranted;
        }
    });
    // The stop comes while requests are being served.
    qavtest::Eventually([&granted] { return granted >= 5; });
    ServiceCtrlHandler(platform::kServiceControlInterrogate);
    ServiceCtrlHandler(platform::kServiceControlStop);
    done = true;
    client.join();

    // Starting until the port listens, running from then on.
    ASSERT_EQ(heard->size(), 2u);
    EXPECT_EQ(heard->front().dwCurrentState, platform::kServiceStartPending);
    EXPECT_EQ(heard->back().dwCurrentState, platform::kServiceRunning);
    const std::vector<platform::ServiceStatus> reports = process->Reports();
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().dwCurrentState, platform::kServiceStartPending);
    EXPECT_EQ(reports[reports.size() - 2].dwCurrentState, platform::kServiceRunning);
    EXPECT_EQ(reports.back().dwCurrentState, platform::kServiceStopped);
    EXPECT_EQ(reports.back().dwWin32ExitCode, 0u);
    EXPECT_EQ(reports.back().dwServiceType, 0x110u);
    EXPECT_GT(granted.load(), 0);
    DeleteMachineEnvVar("QAV_LIN_LICENSE");
}

}  // namespace
