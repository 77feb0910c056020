// The service's two threads: the service thread serving requests, and the main thread
// delivering the stop control meanwhile. Built with ThreadSanitizer in the linux-tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/seat_client.h"
#include "common/immortal.h"
#include "config/machine_env.h"
#include "platform/net.h"
#include "service/service_runtime.h"
#include "tests/service/fakes.h"
#include "tests/support/files.h"
#include "tests/support/private_state.h"

namespace {

int FreePort() {
    platform::NetStartup();
    const platform::ScopedSocket probe = platform::TcpSocket();
    platform::BindAny(probe.get(), 0);
    return platform::LocalPort(probe.get());
}

TEST(ServiceThreads, StopControlWhileRequestsAreServed) {
    // Kept for the life of the process: the service thread goes on serving after the test,
    // as it does in the service until the process ends.
    static qav::Immortal<FakeServiceProcess> process;
    static qav::Immortal<FakeEventLog> events;
    (void)events;
    const int port = FreePort();
    const std::string models = qavtest::ScratchDir() + "threads.lic";
    qavtest::WriteFileBytes(
        models, "SERVER h ANY " + std::to_string(port) + "\nINCREMENT MODEL=CAM CK=1000000\n");
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LICENSE", models), 0);
    ASSERT_EQ(SetMachineEnvVar("QAV_LIN_LOGFILE", qavtest::ScratchDir() + "threads.log"), 0);

    std::thread(ServiceMain, 0, nullptr).detach();
    qavclient::SeatRequest request;
    request.port = port;
    request.model = "CAM";
    request.timeout_ms = 2000;
    qavclient::SeatResult first = qavclient::SeatResult::kUnreachable;
    for (int attempt = 0; attempt < 100 && first != qavclient::SeatResult::kGranted; ++attempt) {
        first = qavclient::TakeSeat(request);
        if (first != qavclient::SeatResult::kGranted) {
            platform::SleepMs(20);
        }
    }
    ASSERT_EQ(first, qavclient::SeatResult::kGranted);

    std::atomic<bool> done{false};
    std::atomic<int> granted{0};
    std::thread client([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            granted += qavclient::TakeSeat(request) == qavclient::SeatResult::kGranted;
        }
    });
    platform::SleepMs(50);
    ServiceCtrlHandler(platform::kServiceControlInterrogate);
    ServiceCtrlHandler(platform::kServiceControlStop);
    done = true;
    client.join();

    const std::vector<platform::ServiceStatus> reports = process->Reports();
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().dwCurrentState, platform::kServiceRunning);
    EXPECT_EQ(reports[reports.size() - 2].dwCurrentState, platform::kServiceRunning);
    EXPECT_EQ(reports.back().dwCurrentState, platform::kServiceStopped);
    EXPECT_EQ(reports.back().dwWin32ExitCode, 0u);
    EXPECT_EQ(reports.back().dwServiceType, 0x110u);
    EXPECT_GT(granted.load(), 0);
    DeleteMachineEnvVar("QAV_LIN_LICENSE");
}

}  // namespace
