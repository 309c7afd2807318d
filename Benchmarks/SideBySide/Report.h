#pragma once

#include "WorkerPool.h"

#include <ostream>
#include <string>
#include <vector>

namespace SideBySide {

struct SideMeasurement {
    // One per round.
    std::vector<SliceResult> slices;
    // Heap allocations per operation on one thread, after a warm-up.
    double allocationsPerOperation = 0;
};

struct RowMeasurement {
    std::string id;
    std::string work;
    unsigned threads = 1;
    SideMeasurement library;
    SideMeasurement handWritten;
};

struct RunDescription {
    unsigned cores = 0;
    std::string cpu;
    std::string server;
    std::string curlVersion;
    std::string buildType;
    unsigned rounds = 0;
    unsigned sliceMs = 0;
    // The User-Agent both clients send; empty when they send none.
    std::string userAgent;
};

// A Markdown table with a header line naming the machine and the run.
void printTable(std::ostream& out, const RunDescription& run, const std::vector<RowMeasurement>& rows);
// The same figures, and every round's, as one JSON document.
std::string toJson(const RunDescription& run, const std::vector<RowMeasurement>& rows);

} // namespace SideBySide
