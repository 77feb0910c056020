#include "platform/service_host.h"

namespace platform {

ServiceHost& RealHost();  // the platform's own, in service_host_win.cpp or _posix.cpp

namespace {
ServiceHost* g_replacement = nullptr;
}

ServiceHost& Host() {
    return g_replacement != nullptr ? *g_replacement : RealHost();
}

void SetHost(ServiceHost* host) {
    g_replacement = host;
}

}  // namespace platform
