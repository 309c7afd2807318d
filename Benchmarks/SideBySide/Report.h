#pragma once

#include "Clients.h"
#include "ThreadCosts.h"
#include "WorkerPool.h"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace SideBySide {

struct SideMeasurement {
    // One per round.
    std::vector<SliceResult> slices;
    // Allocations and minor page faults per operation on one thread, over a
    // fixed number of operations after a warm-up; for processes that only
    // write, the median of their slices' figures.
    OperationCosts perOperation;
    // Each round's figures where each round ran in a process of its own.
    std::vector<OperationCosts> roundCosts;
    // The most sockets the side held open at once during its slices, for rows
    // that count them; 0 otherwise.
    std::size_t connections = 0;
    // The bytes one operation took on the wire, for rows that count them; 0
    // otherwise.
    std::uint64_t bytesOnWire = 0;
};

struct RowMeasurement {
    std::string id;
    std::string work;
    unsigned threads = 1;
    // By side: kLibrary, kHandWritten (the careful client), kIdiomatic (the
    // client as first written, allocating afresh per call) and kFloor (raw
    // requests on a socket, the least any client could take; no slices where
    // the row has none).
    std::array<SideMeasurement, kAllSides> sides;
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

// One round's figures as the JSON document writes them: its slice and, where
// the round ran in a process of its own, what its operations cost. A
// writes-only process hands its figures back in this form.
boost::json::object roundJson(const SliceResult& slice, const std::optional<OperationCosts>& costs);
// The same figures read back; throws for a member missing or of another kind.
std::pair<SliceResult, OperationCosts> roundFromJson(const boost::json::object& round);

// A Markdown table with a header line naming the machine and the run.
void printTable(std::ostream& out, const RunDescription& run, const std::vector<RowMeasurement>& rows);
// The same figures, and every round's, as one JSON document.
std::string toJson(const RunDescription& run, const std::vector<RowMeasurement>& rows);

} // namespace SideBySide
