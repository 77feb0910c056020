// The activity log: a text file for people, at the path that QAV_LIN_LOGFILE names. The path
// is looked up before every entry and the file is open only while one entry is written. No
// operation reports a failure: without a path or a writable file the entry is dropped.
#pragma once

#include <cstdio>
#include <string>

#include "store/read_license.h"

enum LogEventKind {
    LOG_STARTUP,  // empties the file and writes the start-up block
    LOG_WSASTARTUP_FAILED,
    LOG_SOCKET_FAILED,
    LOG_BIND_FAILED,
    LOG_LISTEN_FAILED,
};

void WriteLogEvent(const CReadLicense& store, LogEventKind kind);

// One line per request. `command` is '+' or '-', anything else for none. Control bytes of
// the model name (it comes from the network) are written as \xHH, so that a request is
// always exactly one line.
void WriteRequestLog(const std::string& address, const std::string& model, char command,
                     bool success);

// Writes `text` and a line feed; does nothing when either is missing.
void WriteLogLine(const char* text, FILE* file);
