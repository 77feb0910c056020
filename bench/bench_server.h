// A seat server running in this process for a benchmark, on machine state of its own in a new
// folder under /tmp: the model file is written there and the activity log goes there.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "server/request_server.h"

class BenchServer {
  public:
    BenchServer() = default;
    BenchServer(const BenchServer&) = delete;
    BenchServer& operator=(const BenchServer&) = delete;
    ~BenchServer() { Stop(); }

    // Writes `model_text` as the model file and serves it (`store`, when given, is the table
    // the server uses); false when the folder cannot be made.
    // `policy`, when given, decides every take.
    bool Start(const std::string& model_text, CReadLicense* store = nullptr,
               PolicyGate* policy = nullptr);
    // Stops serving and waits for the server; it may be called more than once.
    void Stop();

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string log_path() const { return dir_ + "/activity.log"; }

  private:
    std::string dir_;
    std::string model_file_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int port_ = 0;
};
