// The Linux stand-in for the service process's side of the manager
// (docs/linux-standins.md): the dispatcher reads controls from the service's FIFO on the
// main thread and hands them to the control handler; status reports go to the status file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/immortal.h"
#include "platform/posix/scm_files_posix.h"
#include "platform/service_process.h"

namespace platform {
namespace {

bool StartedAs(const std::string& name) {
    const char* started = std::getenv(kServiceEnv);
    return started != nullptr && name == started;
}

// The handler and the service's name are set on the service thread and used on the main
// thread (controls) and on both (status reports).
class PosixServiceProcess : public ServiceProcess {
  public:
    bool RunDispatcher(const std::string& name, ServiceMainFunction main) override {
        if (!StartedAs(name) || ServicesDir().empty()) {
            return false;  // not started by the manager, as from a console
        }
        const std::string fifo = ServiceFile(name, ".ctl");
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            return false;
        }
        // Read and write, so that the FIFO never reads as closed between two controllers.
        const ScopedFd fd(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            return false;
        }
        std::thread([main] { main(0, nullptr); }).detach();
        while (!stopped_) {
            pollfd wait{fd.get(), POLLIN, 0};
            if (poll(&wait, 1, 50) <= 0) {
                continue;
            }
            uint32_t control = 0;
            while (read(fd.get(), &control, sizeof control) == sizeof control) {
                const ControlHandlerFunction handler = handler_;
                if (handler != nullptr) {
                    handler(control);  // on this, the main thread, as on Windows
                }
            }
        }
        unlink(fifo.c_str());
        return true;
    }

    StatusHandle RegisterControlHandler(const std::string& name,
                                        ControlHandlerFunction handler) override {
        if (!StartedAs(name)) {
            return 0;
        }
        handler_ = handler;
        std::lock_guard<std::mutex> lock(mutex_);
        service_name_ = name;
        return 1;
    }

    bool SetStatus(StatusHandle handle, const ServiceStatus& status) override {
        if (handle == 0) {
            return false;
        }
        StatusRecord record;
        record.status = status;
        record.pid = getpid();
        record.identity = Identity();
        const bool ok = WriteServiceStatus(Name(), record);
        if (status.dwCurrentState == kServiceStopped) {
            stopped_ = true;
        }
        return ok;
    }

    void InitServiceProcess() override {}  // Linux shows no error boxes to turn off

  private:
    std::string Name() {
        std::lock_guard<std::mutex> lock(mutex_);
        return service_name_;
    }
    std::string Identity() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (own_identity_.empty()) {
            own_identity_ = ProcessIdentity(getpid());
        }
        return own_identity_;
    }

    std::atomic<bool> stopped_{false};
    std::atomic<ControlHandlerFunction> handler_{nullptr};
    std::mutex mutex_;
    std::string service_name_;
    std::string own_identity_;
};

}  // namespace

ServiceProcess& RealServiceProcess() {
    static qav::Immortal<PosixServiceProcess> process;
    return *process;
}

}  // namespace platform
