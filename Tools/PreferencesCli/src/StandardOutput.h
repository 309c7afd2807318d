#pragma once

#include <string>

namespace BrisvanePrefsCli {

// The process's stdout, for the tool's whole output at once. Made ready
// before anything else opens a file, so that a closed stdout is noticed.
class StandardOutput {
public:
    StandardOutput();

    // Writes text and checks that all of it reached stdout: a value lost to a
    // full disk or a closed stdout must not pass for success. The failure
    // surfaces at the write, the flush or the close, is reported on stderr
    // and makes the exit status 1, as with coreutils; otherwise status is
    // returned.
    int write(const std::string& text, int status) const;

private:
    bool m_closed;
};

} // namespace BrisvanePrefsCli
