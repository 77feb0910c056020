// The figures in the text format Prometheus scrapes (version 0.0.4): one family per figure,
// each with its help and type, names under one prefix, units in the names, "_total" on
// counters. Model names are label values; client addresses only where asked for, since an
// office's thousands of addresses would each be a series of their own.
#pragma once

#include <cstdint>
#include <string>

#include "usage/live/live_follower.h"

namespace usage {

constexpr const char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The seat server's figures, as the log tells them.
std::string MetricsText(const LiveSnapshot& snapshot, bool per_address);

// The exporter's own figures.
struct ExporterFigures {
    int64_t started_s = 0;
    int64_t scrapes = 0;
    int64_t http_requests = 0;
    int64_t refused_not_allowed = 0;  // connections from an address not allowed
    int64_t refused_busy = 0;         // connections over the limits of connections
    int64_t timed_out = 0;            // closed at their deadline before their request came
    int64_t connections_waiting = 0;  // for their request
    int64_t connections_open = 0;     // being answered
    int64_t log_polls = 0;
    int64_t last_poll_ms = 0;
    const char* version = "";
};
std::string ExporterMetricsText(const ExporterFigures& figures);

// A label value: the escapes of the format, and bytes that are not UTF-8 read as Latin-1 (as
// the JSON outputs read them), so the scrape is always valid UTF-8.
std::string LabelValue(const std::string& text);

}  // namespace usage
