// The Linux stand-in for the service process's side of the manager
// (docs/linux-standins.md): the dispatcher reads controls from the service's FIFO on the
// main thread and hands them to the control handler; status reports go to the status file.
// SIGTERM, which systemd and an administrator's kill send, is a stop control. A process that
// systemd runs also tells it when it is ready and when it stops.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/immortal.h"
#include "platform/posix/scm_files_posix.h"
#include "platform/posix/systemd_posix.h"
#include "platform/service_process.h"

namespace platform {
namespace {

bool StartedAs(const std::string& name) {
    const char* started = std::getenv(kServiceEnv);
    return started != nullptr && name == started;
}

// SIGTERM, blocked in every thread (the service's threads are all started after this) and
// read from the descriptor instead, on the dispatcher's thread.
ScopedFd TakeStopSignal() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return ScopedFd();
    }
    return ScopedFd(signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC));
}

// What systemd hears of a status: ready once running, stopping from the stop on.
const char* SupervisorWord(uint32_t state) {
    switch (state) {
        case kServiceRunning:
            return "READY=1\nSTATUS=Serving seats";
        case kServiceStopPending:
        case kServiceStopped:
            return "STOPPING=1";
        default:
            return nullptr;
    }
}

// The handler and the service's name are set on the service thread and used on the main
// thread (controls) and on both (status reports).
class PosixServiceProcess : public ServiceProcess {
  public:
    bool RunDispatcher(const std::string& name, ServiceMainFunction main) override {
        supervised_ = RunBySystemdAs(name);
        if (!StartedAs(name) || (!supervised_ && ServicesDir().empty())) {
            return false;  // not started by a manager, as from a console
        }
        const std::string fifo = RuntimeFile(name, ".ctl");
        unlink(fifo.c_str());
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            return false;
        }
        // Read and write, so that the FIFO never reads as closed between two controllers.
        const ScopedFd fd(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        const ScopedFd stop_signal = TakeStopSignal();
        if (!fd || !stop_signal) {
            return false;
        }
        std::thread([main] { main(0, nullptr); }).detach();
        while (!stopped_) {
            pollfd waits[] = {{fd.get(), POLLIN, 0}, {stop_signal.get(), POLLIN, 0}};
            if (poll(waits, 2, 50) <= 0) {
                continue;
            }
            uint32_t control = 0;
            while (read(fd.get(), &control, sizeof control) == sizeof control) {
                Handle(control);
            }
            signalfd_siginfo signal_info{};
            while (read(stop_signal.get(), &signal_info, sizeof signal_info) ==
                   sizeof signal_info) {
                Handle(kServiceControlStop);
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
        const char* word = supervised_ ? SupervisorWord(status.dwCurrentState) : nullptr;
        if (word != nullptr) {
            NotifySupervisor(word);
        }
        if (status.dwCurrentState == kServiceStopped) {
            stopped_ = true;
        }
        return ok;
    }

    void InitServiceProcess() override {}  // Linux shows no error boxes to turn off

  private:
    void Handle(uint32_t control) {
        const ControlHandlerFunction handler = handler_;
        if (handler != nullptr) {
            handler(control);  // on this, the main thread, as on Windows
        }
    }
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
    std::atomic<bool> supervised_{false};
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
