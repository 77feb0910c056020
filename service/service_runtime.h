// The frame in which the request server runs as a service: the service's name, its status
// record and handle, the routine the dispatcher starts, the control handler, and the event
// reporter through which the service host writes to the system's event log.
#pragma once

#include <cstdint>

#include "platform/service_process.h"
#include "server/request_server.h"

// The service's name, display name and event source; always "QavlinServer".
extern char g_szServiceName[256];

// Copies the service name of the server parameters into g_szServiceName.
void FillServiceName();

// printf-style; writes one information event of at most 255 characters with the source
// g_szServiceName. A source that cannot be opened drops the event silently.
void ReportServiceEvent(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

void ServiceMain(uint32_t argc, char** argv);

// ServiceMain's work, with the request server's options given (a test's port callback, say);
// ServiceMain runs it with the defaults.
void RunService(const ServeOptions& options);

// Called by the entry routine once the dispatcher has returned. When ServiceMain itself ended
// the service, waits (a few seconds at most) until it has written its closing event, so that
// the end of the process does not cut it off, and returns true: the service could not serve.
// After a stop control it returns false at once: the service thread is then still serving,
// and the process ends under it.
bool WaitForServiceMainEnd();
void ServiceCtrlHandler(uint32_t control);
