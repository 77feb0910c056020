#include "service/service_runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/immortal.h"
#include "config/lic_para.h"
#include "platform/event_log.h"
#include "platform/machine_env.h"
#include "pool/seat_pool.h"
#include "server/policy_gate.h"
#include "server/request_server.h"

char g_szServiceName[256] = "";

namespace {

// The service's status handle and record, known only to ServiceMain and the control handler.
platform::StatusHandle g_hServiceStatus = 0;
platform::ServiceStatus g_ServiceStatus;

// The status record is written by the service thread and by the control handler on the
// main thread; each change and its report happen under this lock, so a report never sends
// a record that the other thread is half-way through changing.
std::mutex g_statusLock;

void ReportStatusLocked() {
    platform::TheServiceProcess().SetStatus(g_hServiceStatus, g_ServiceStatus);
}

// How far ServiceMain has come with its own ending. Kept for the life of the process: the
// main thread may be gone past its wait when the service thread signals.
enum class Ending { kNotYet, kReported, kDone };
Ending g_ending = Ending::kNotYet;
std::condition_variable& EndSignal() {
    static qav::Immortal<std::condition_variable> signal;
    return *signal;
}

// The seat pool the server takes its seats from, while it serves. The end of the process
// would leave this server's seats held in the pool until its lease runs out, so a stop
// control gives the lease up first. Taken before `g_statusLock` where both are held.
std::mutex g_poolLock;
std::shared_ptr<pool::SeatPool> g_pool;

// Leaving waits for the take in progress and a request or two to the cluster, each bounded
// by the pool's own timing; a member that answers a byte at a time can still hold a request
// longer. The stop never waits past this: the process then ends as it would without a pool,
// and the lease frees the seats within its time.
constexpr auto kLeavePoolBound = std::chrono::seconds(6);
constexpr uint32_t kLeavePoolWaitHintMs = 10000;

class PoolInService {
  public:
    explicit PoolInService(std::shared_ptr<pool::SeatPool> seats) {
        std::lock_guard<std::mutex> lock(g_poolLock);
        g_pool = std::move(seats);
    }
    ~PoolInService() {
        std::lock_guard<std::mutex> lock(g_poolLock);
        g_pool.reset();
    }
    PoolInService(const PoolInService&) = delete;
    PoolInService& operator=(const PoolInService&) = delete;
};

// Whether a leave that runs on a thread of its own has ended.
struct Leaving {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
};

void LeavePoolBeforeStop() {
    std::shared_ptr<pool::SeatPool> seats;
    {
        std::lock_guard<std::mutex> pool_lock(g_poolLock);
        seats = g_pool;
    }
    if (!seats) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_ServiceStatus.dwCurrentState = platform::kServiceStopPending;
        g_ServiceStatus.dwCheckPoint = 0;
        g_ServiceStatus.dwWaitHint = kLeavePoolWaitHintMs;
        ReportStatusLocked();
    }
    // The thread keeps the pool alive for as long as it needs it, even past the end of the
    // wait here or of the run.
    auto leaving = std::make_shared<Leaving>();
    std::thread([seats, leaving] {
        seats->Leave();
        std::lock_guard<std::mutex> lock(leaving->mutex);
        leaving->ended = true;
        leaving->ended_signal.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(leaving->mutex);
    leaving->ended_signal.wait_for(lock, kLeavePoolBound, [&leaving] { return leaving->ended; });
}

}  // namespace

void FillServiceName() {
    std::snprintf(g_szServiceName, sizeof g_szServiceName, "%s",
                  theLicPara.m_strServiceName.c_str());
}

void ReportServiceEvent(const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    platform::Event event;  // information, category 0, identifier 0
    event.source = g_szServiceName;
    event.text = text;
    platform::TheEventLog().Report(event);
}

namespace {

// Texts of the policy and the variable table name files and quote their lines: passed whole,
// never as a format.
void ReportPolicyEvent(const std::string& text, uint16_t type = platform::kEventInformation) {
    platform::Event event;  // category 0, identifier 0
    event.source = g_szServiceName;
    event.type = type;
    event.text = std::string(g_szServiceName) + ": " + text + ".";
    platform::TheEventLog().Report(event);
}

// Why a start serves nothing: an error, since the service is there to serve.
void ReportCannotServe(const std::string& text) {
    ReportPolicyEvent(text + "; no request is served", platform::kEventError);
}

// The seat policy's and the pool's reports while serving come as texts alone. Those that say
// something cannot be used or reached, or that seats are counted apart from the model file,
// tell of a server that goes on with less than it was asked for: warnings. The rest (a change
// taken, a pool reached again) is information.
void ReportRunningEvent(const std::string& text) {
    bool warns = false;
    for (const char* word : {" cannot ", " expire", " differently", " apply to nothing"}) {
        warns = warns || text.find(word) != std::string::npos;
    }
    ReportPolicyEvent(text, warns ? platform::kEventWarning : platform::kEventInformation);
}

// A pool the administrator asked for is never ignored: a setting that cannot be used serves
// no request, as a policy that cannot be used.
bool MakePool(const std::string& text, std::shared_ptr<pool::SeatPool>& seats) {
    if (text.empty()) {
        return true;
    }
    pool::PoolSetting setting;
    std::string why;
    if (pool::ParsePoolSetting(text, setting, why) != 0) {
        ReportCannotServe("the seat pool setting " + std::string(kPoolVar) + " cannot be used (" +
                          why + ")");
        return false;
    }
    seats = std::make_shared<pool::SeatPool>(
        setting, pool::Timing{}, [](const std::string& event) { ReportRunningEvent(event); });
    ReportPolicyEvent("seats are taken from the seat pool " + setting.name + ", kept by " +
                      std::to_string(setting.endpoints.size()) + " etcd members");
    return true;
}

// A model file that was read, then no port: the activity log names the network step that
// failed, and the event says that nothing is served. (A model file that is not there
// ends the run without a word of its own, as it always did.)
void ReportUnopenedPort(const ServeOptions& options, bool listened) {
    const CReadLicense& store = options.store != nullptr ? *options.store : TheModelStore();
    if (listened || !store.IsLoaded() || (options.stop != nullptr && options.stop->load())) {
        return;
    }
    int port = 0;
    store.GetPort(port);
    ReportCannotServe("the port " + std::to_string(port) +
                      " cannot be listened on (the activity log names the step that failed)");
}

// Where the administrator asks for it, the seats held at the end of the run before are
// carried into this one, and that is told. In a seat pool the pool keeps every server's
// seats, and a server restarted re-claims nothing of its own yet: that is told too.
std::function<void(const std::string&)> CarryOver(bool in_a_pool) {
    std::string wrong;
    const bool asked = CarrySeatsAsked(&wrong);
    if (!wrong.empty()) {
        ReportPolicyEvent(wrong + ": no seat of the run before is carried",
                          platform::kEventWarning);
    }
    if (asked && in_a_pool) {
        ReportPolicyEvent(std::string(kCarrySeatsVar) +
                              " is not used in a seat pool: no seat of the run before is carried",
                          platform::kEventWarning);
        return nullptr;
    }
    if (!asked) {
        return nullptr;
    }
    return [](const std::string& text) { ReportRunningEvent(text); };
}

// The model file is read and the port opened within this, or the manager may take the start
// for hung: a model file is at most kLongestModelFile, read in a second or two.
constexpr uint32_t kStartWaitHintMs = 30000;

// Once the port listens, unless a stop came first.
void ReportRunning() {
    std::lock_guard<std::mutex> lock(g_statusLock);
    if (g_ServiceStatus.dwCurrentState != platform::kServiceStartPending) {
        return;
    }
    g_ServiceStatus.dwCurrentState = platform::kServiceRunning;
    g_ServiceStatus.dwWaitHint = 0;
    ReportStatusLocked();
}

}  // namespace

void ServiceMain(uint32_t, char**) {
    RunService(ServeOptions{});
}

void RunService(const ServeOptions& serve) {
    FillServiceName();
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_hServiceStatus = 0;
        g_ending = Ending::kNotYet;
        g_ServiceStatus = platform::ServiceStatus();
        g_ServiceStatus.dwServiceType =
            platform::kServiceWin32OwnProcess | platform::kServiceInteractiveProcess;
        g_ServiceStatus.dwCurrentState = platform::kServiceStartPending;
        g_ServiceStatus.dwControlsAccepted = platform::kServiceAcceptStop;
    }
    const platform::StatusHandle handle =
        platform::TheServiceProcess().RegisterControlHandler(g_szServiceName, ServiceCtrlHandler);
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_hServiceStatus = handle;
        if (handle == 0) {
            return;
        }
        // Starting until the port listens: a manager (and whoever asks it, -info, qavboot,
        // systemd) must never hear "running" from a server that cannot serve yet, or never
        // will (a model file that cannot be read, a port taken).
        g_ServiceStatus.dwServiceType =
            platform::kServiceWin32OwnProcess | platform::kServiceInteractiveProcess;
        g_ServiceStatus.dwCurrentState = platform::kServiceStartPending;
        g_ServiceStatus.dwControlsAccepted = platform::kServiceAcceptStop;
        g_ServiceStatus.dwWin32ExitCode = 0;
        g_ServiceStatus.dwServiceSpecificExitCode = 0;
        g_ServiceStatus.dwCheckPoint = 0;
        g_ServiceStatus.dwWaitHint = kStartWaitHintMs;
        ReportStatusLocked();
    }

    // A variable table that cannot be read says nothing of what is configured: neither the
    // model file nor whether a seat policy is asked for. Nothing is served, and that is told.
    std::string trouble;
    const std::string path = ModelFilePath(&trouble);
    std::string policy_path;
    std::string pool_text;
    if (trouble.empty() && !path.empty()) {
        policy_path = PolicyFilePath(&trouble);
    }
    if (trouble.empty() && !path.empty()) {
        pool_text = PoolSettingText(&trouble);
    }
    std::shared_ptr<pool::SeatPool> shared;
    if (!trouble.empty()) {
        ReportCannotServe("the machine variable table " + platform::MachineEnvTableName() +
                          " cannot be read (" + trouble + ")");
    } else if (path.empty()) {
        // A service that stops at once must say why, or the administrator is left guessing
        // between a missing table, a variable never set and a crash.
        ReportCannotServe("no model file is configured: the machine variable " +
                          theLicPara.m_strModelFileVar + " is not set in " +
                          platform::MachineEnvTableName());
    } else if (MakePool(pool_text, shared)) {
        const PoolInService in_service(shared);
        platform::TheServiceProcess().InitServiceProcess();
        ServeOptions options = serve;
        bool listening = false;
        options.on_listening = [&listening, &serve](int port) {
            listening = true;
            ReportRunning();
            if (serve.on_listening) {
                serve.on_listening(port);
            }
        };
        options.shared = shared.get();
        options.carry_seats = CarryOver(shared != nullptr);
        options.on_model_file_unusable = [&path](const std::string& why) {
            ReportCannotServe("the model file " + path + " cannot be read (" + why + ")");
        };
        // A policy the administrator asked for is never ignored: one that cannot be used
        // serves no request, as a port that cannot be opened.
        const auto run = [&path, &options, &listening] {
            RunRequestServer(path.c_str(), options);
            ReportUnopenedPort(options, listening);
        };
        PolicyGate policy([](const std::string& text) { ReportRunningEvent(text); });
        std::string why;
        if (policy_path.empty()) {
            run();
        } else if (policy.Load(policy_path, why)) {
            ReportPolicyEvent("the seat policy " + policy_path + " is in force: " +
                              std::to_string(policy.policy().groups.size()) + " groups, " +
                              std::to_string(policy.policy().rules.size()) + " rules");
            options.policy = &policy;
            policy.Watch();
            run();
        } else {
            ReportCannotServe("the seat policy " + policy_path + " cannot be used (" + why + ")");
        }
    }

    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_ServiceStatus.dwCurrentState = platform::kServiceStopped;
        g_ServiceStatus.dwWaitHint = 0;
        g_ending = Ending::kReported;
        ReportStatusLocked();
    }
    ReportServiceEvent("QavlinServer Service stopped");
    {
        std::lock_guard<std::mutex> lock(g_statusLock);
        g_ending = Ending::kDone;
    }
    EndSignal().notify_all();
}

bool WaitForServiceMainEnd() {
    std::unique_lock<std::mutex> lock(g_statusLock);
    if (g_ending == Ending::kReported) {
        EndSignal().wait_for(lock, std::chrono::seconds(5),
                             [] { return g_ending == Ending::kDone; });
    }
    return g_ending != Ending::kNotYet;
}

void ServiceCtrlHandler(uint32_t control) {
    if (control == platform::kServiceControlStop) {
        LeavePoolBeforeStop();
    }
    std::lock_guard<std::mutex> lock(g_statusLock);
    switch (control) {
        case platform::kServiceControlStop:
            // The request server is not told: ending the process ends it.
            g_ServiceStatus.dwWin32ExitCode = 0;
            g_ServiceStatus.dwCurrentState = platform::kServiceStopped;
            g_ServiceStatus.dwCheckPoint = 0;
            g_ServiceStatus.dwWaitHint = 0;
            ReportStatusLocked();
            break;
        case platform::kServiceControlInterrogate:
            ReportStatusLocked();
            break;
        default:
            break;
    }
}
