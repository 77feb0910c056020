#include "usage/live/recent_refusals.h"

namespace usage {
namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kSpanMs = RecentRefusals::kMinutes * kMinuteMs;

int64_t At(const std::vector<int64_t>& counts, size_t i) {
    return i < counts.size() ? counts[i] : 0;  // a model first seen after the note had none
}

}  // namespace

RecentRefusals::Note RecentRefusals::Take(int64_t at_ms, const std::vector<ModelUsage>& models) {
    Note note;
    note.at_ms = at_ms;
    for (const ModelUsage& model : models) {
        // A server in a seat pool refuses for want of a seat in the pool (or of the pool).
        note.refused.push_back(model.refused + model.refused_by_pool);
        note.by_policy.push_back(model.refused_by_policy);
    }
    return note;
}

void RecentRefusals::Join(int64_t now_ms, const std::vector<ModelUsage>& models) {
    notes_.clear();
    notes_.push_back(Take(now_ms, models));
}

void RecentRefusals::NewRun(int64_t now_ms) {
    notes_.clear();
    notes_.push_back(Take(now_ms, {}));
}

void RecentRefusals::Mark(int64_t now_ms, const std::vector<ModelUsage>& models) {
    if (notes_.empty()) {
        Join(now_ms, models);
        return;
    }
    if (now_ms / kMinuteMs == notes_.back().at_ms / kMinuteMs) {
        return;
    }
    notes_.push_back(Take(now_ms, models));
    // The note that starts the span is the last one at least kSpanMs old; older ones go.
    while (notes_.size() > 1 && notes_[1].at_ms <= now_ms - kSpanMs) {
        notes_.pop_front();
    }
}

RecentRefusals::Counts RecentRefusals::Since(int64_t now_ms,
                                             const std::vector<ModelUsage>& models) const {
    Counts counts;
    const Note* base = nullptr;
    for (const Note& note : notes_) {
        if (base == nullptr || note.at_ms <= now_ms - kSpanMs) {
            base = &note;
        }
    }
    counts.since_ms = base == nullptr ? now_ms : base->at_ms;
    for (size_t i = 0; i < models.size(); ++i) {
        const int64_t refused =
            models[i].refused + models[i].refused_by_pool - (base ? At(base->refused, i) : 0);
        const int64_t by_policy = models[i].refused_by_policy - (base ? At(base->by_policy, i) : 0);
        counts.refused.push_back(refused < 0 ? 0 : refused);
        counts.by_policy.push_back(by_policy < 0 ? 0 : by_policy);
    }
    return counts;
}

}  // namespace usage
