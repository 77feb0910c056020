/*
 * Start makes a fresh folder under /tmp and points QAVLIN_ROOT and the log-file machine variable
 * at it. It writes the model file there, then runs RunRequestServer on a thread. Stop sets the
 * stop flag the server reads through options.stop and joins that thread.
 */
#include "bench/bench_server.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "config/machine_env.h"

bool BenchServer::Start(const std::string& model_text, CReadLicense* store, PolicyGate* policy) {
    char root[] = "/tmp/qavbench.XXXXXX";
    if (mkdtemp(root) == nullptr) {
        return false;
    }
    dir_ = root;
    setenv("QAVLIN_ROOT", root, 1);
    SetMachineEnvVar("QAV_LIN_LOGFILE", log_path());
    model_file_ = dir_ + "/models.lic";
    FILE* out = std::fopen(model_file_.c_str(), "w");
    if (out == nullptr) {
        return false;
    }
    std::fputs(model_text.c_str(), out);
    std::fclose(out);

    // The callback copied into options shares this promise, so it outlives Start. The port.get()
    // below blocks until the server reports its port, so port_ is set before Start returns.
    auto listening = std::make_shared<std::promise<int>>();
    ServeOptions options;
    options.store = store;
    options.policy = policy;
    options.stop = &stop_;
    options.on_listening = [listening](int port) { listening->set_value(port); };
    std::future<int> port = listening->get_future();
    thread_ = std::thread([this, options] { RunRequestServer(model_file_.c_str(), options); });
    port_ = port.get();
    return true;
}

void BenchServer::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}
