// One model of the model file: its name and its seats.
#pragma once

#include <cstdint>
#include <string>

// A plain value record; copies copy every field. A new record has empty texts and zero counts.
struct _Model {
    std::string strTag;       // keyword of the line the record came from ("INCREMENT")
    std::string strName;      // the key: compared byte for byte, case included
    uint32_t nSeatCount = 0;  // seats as the file states them (a negative number keeps its bits)
    uint32_t nAvailable = 0;  // seats free now; 0 <= nAvailable <= nSeatCount
};
