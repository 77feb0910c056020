// Helpers for tests that run a request server over loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.h"
#include "platform/net.h"
#include "server/request_server.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/patience.h"
#include "tests/support/private_state.h"

namespace qavtest {

// The scratch directory plus the running test's name and the suffix: tests never share a file, and
// repeated calls in one test give the same path.
inline std::string TestFile(const char* suffix) {
    return ScratchDir() + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
}

// Sends `raw` as it is and reads until the server closes; "" when nothing came in time.
inline std::string Exchange(int port, const std::string& raw, int timeout_ms = kPatienceMs) {
    const platform::ScopedSocket owned = platform::Connect("127.0.0.1", port, timeout_ms);
    // A failed connect gives "" as a silent server would.
    if (!owned) {
        return "";
    }
    platform::Send(owned.get(), raw.data(), static_cast<int>(raw.size()));
    return ReadUntilClosed(owned.get(), timeout_ms);
}

// A request as a client sends it: encoded, with ten filler bytes after the command.
inline std::string Encoded(char command, const std::string& model) {
    return qav::EncodeText(command + std::string("0123456789") + model);
}

// Runs RunRequestServer on a thread of its own with its own store and stop flag; the constructor
// waits up to kPatienceMs for the port reported through on_listening and leaves port_ at 0 if none
// comes, and the destructor sets stop and joins.
class RunningServer {
  public:
    explicit RunningServer(const std::string& model_file, int request_wait_ms = 5000,
                           const std::function<void(ServeOptions&)>& adjust = nullptr) {
        path_ = TestFile(".lic");
        WriteFileBytes(path_, model_file);
        options_.store = &store_;
        options_.stop = &stop_;
        options_.request_wait_ms = request_wait_ms;
        if (adjust) {
            adjust(options_);
        }
        // Set after adjust, so a test's adjustments cannot replace the port report.
        options_.on_listening = [this](int port) { listening_.set_value(port); };
        // Started only once options_ is complete, as the thread reads it.
        thread_ = std::thread([this] { RunRequestServer(path_.c_str(), options_); });
        auto port = listening_.get_future();
        if (port.wait_for(std::chrono::milliseconds(kPatienceMs)) == std::future_status::ready) {
            port_ = port.get();
        }
    }
    ~RunningServer() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    CReadLicense& store() { return store_; }

  private:
    std::string path_;
    CReadLicense store_;
    std::atomic<bool> stop_{false};
    ServeOptions options_;
    // Filled by on_listening on the server thread; the constructor reads its future.
    std::promise<int> listening_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace qavtest
