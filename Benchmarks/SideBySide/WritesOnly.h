#pragma once

#include "Options.h"
#include "ThreadCosts.h"
#include "WorkerPool.h"

#include <atomic>
#include <filesystem>

namespace SideBySide {

// The figures of one writes-only process: its slice, and what the writes of
// the slice cost its one thread.
struct WritesOnlyFigures {
    SliceResult slice;
    OperationCosts costs;
};

// A process that only writes, as an application storing large values does,
// with one side's client and nothing of the other side's in its heap: it makes
// the client, warms it up, runs one slice of writes, each checked, and prints
// its figures as one JSON line on stdout. Returns the exit status: 1 for a
// wrong outcome, 2 when it could not run.
int runWritesOnlyChild(const Options& options);

// Starts this program as a writes-only process and waits for its figures.
// Throws WrongOutcome when the child met one, Interrupted when stop is set
// meanwhile, and std::runtime_error when the child could not run; the
// messages hold what it wrote to stderr.
WritesOnlyFigures runWritesOnlyProcess(const Options& options, const WritesOnlyChild& child,
                                       const std::filesystem::path& scratchDir, const std::atomic<bool>& stop);

} // namespace SideBySide
