// The request lines of an activity log read back, for what a start needs of the run before:
// whether it served anything, and what it left held. A log is read a piece at a time (a long
// run's may be large), and each whole line is read as the usage tools read it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/log_layout.h"

namespace logged {

// Gets each request line in turn; false stops the reading.
using Visit = std::function<bool(const qav::layout::LoggedRequest& request)>;

class RequestLines {
  public:
    explicit RequestLines(Visit visit) : visit_(std::move(visit)) {}

    // Every whole line of the piece; what follows its last line end waits for the next.
    // False once the visitor has stopped the reading.
    bool Piece(const char* data, size_t size);
    // The last line, where it has no line end.
    void End();

  private:
    void Line(std::string_view line);

    Visit visit_;
    std::string partial_;
    bool too_long_ = false;  // the line being read is longer than any request line
    bool stopped_ = false;
    qav::layout::LoggedRequest request_;
};

// Hands each request line of the log at `path` to `visit`. False with `why` when the log
// cannot be read.
bool ForEachRequest(const std::string& path, const Visit& visit, std::string& why);

}  // namespace logged
