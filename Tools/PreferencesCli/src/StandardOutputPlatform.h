#pragma once

// What stdout takes on each platform: one source file per platform defines
// these.

namespace BrisvanePrefsCli {

// Readies stdout for output byte for byte; returns whether it was closed.
bool prepareStandardOutput();

// Closes stdout where a file system may report a failed write only then;
// returns the error (an errno value), 0 for none. A stdout that was not open
// is no error when nothing was written.
int closeStandardOutput(bool wroteAnything);

} // namespace BrisvanePrefsCli
