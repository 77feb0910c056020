// Refusals of the last minutes. The log's lines carry no time, so the counts of the run are
// noted as they stand once a minute, and the refusals since a minute are the counts now less
// those noted then.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "usage/log/replay.h"

namespace usage {

class RecentRefusals {
  public:
    static constexpr int kMinutes = 15;

    struct Counts {
        int64_t since_ms = 0;            // the start of the span counted: kMinutes ago, or later
        std::vector<int64_t> refused;    // per model, in the table's order: no seat free
        std::vector<int64_t> by_policy;  // refused by the seat policy
    };

    // The first look at a run that was under way: what it counted before is of unknown time,
    // so the span starts now.
    void Join(int64_t now_ms, const std::vector<ModelUsage>& models);
    // A run that started while watching: all its refusals are recent.
    void NewRun(int64_t now_ms);
    // Notes the counts once a minute.
    void Mark(int64_t now_ms, const std::vector<ModelUsage>& models);
    // The refusals of the last kMinutes (or since the span's start, where that is later).
    Counts Since(int64_t now_ms, const std::vector<ModelUsage>& models) const;

  private:
    struct Note {
        int64_t at_ms = 0;
        std::vector<int64_t> refused;
        std::vector<int64_t> by_policy;
    };
    static Note Take(int64_t at_ms, const std::vector<ModelUsage>& models);

    std::deque<Note> notes_;
};

}  // namespace usage
