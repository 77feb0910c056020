// The activity log: a text file for people, at the path that QAV_LIN_LOGFILE names. The path
// is looked up before every entry and the file is open only while one entry is written. No
// operation returns a failure: without a path the entry is dropped, and an entry that cannot
// be written is dropped whole (never a part of it). When entries start to be lost, one event
// says so with the reason, and one more when they are written again.
#pragma once

#include <cstddef>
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

// Where the last start kept the log of the run before it (NAME.1, as QAV_LIN_LOGKEEP asks);
// "" when that start kept none (none asked for, no log there, or it could not be kept).
const std::string& PreviousRunLog();

// One line per request. `command` is '+' or '-', anything else for none. The model name comes
// from the network: it is logged as qav::layout::LoggedName shows it, so that a request is
// always exactly one line of bounded length.
void WriteRequestLog(const std::string& address, const std::string& model, char command,
                     bool success);

// Adds `text` and a line feed to the entry being built; does nothing without a text. Every
// line of the log goes through here; the finished entry is written with one write.
void WriteLogLine(const char* text, std::string& entry);
