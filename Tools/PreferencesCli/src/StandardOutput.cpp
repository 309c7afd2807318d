/*
 * Writes, flushes and closes stdout in that order, keeping the first error met and turning it into
 * a message and status 1.
 */
#include "StandardOutput.h"

#include "Invocation.h"
#include "PreferencesCli.h"
#include "StandardOutputPlatform.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace BrisvanePrefsCli {

StandardOutput::StandardOutput() : m_closed(prepareStandardOutput()) {}

int StandardOutput::write(const std::string& text, int status) const {
    int error = 0;
    if (!text.empty()) {
        if (m_closed) {
            // On POSIX /dev/null may hold the descriptor by now and would accept the text, so the
            // loss is recorded without trying.
            error = EBADF;
        } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
            error = errno;
        }
    }
    if (std::fflush(stdout) != 0 && error == 0) {
        error = errno;
    }
    // Runs even after an error; on POSIX it ends stdout, so write serves one call.
    const int closeError = closeStandardOutput(!text.empty());
    if (error == 0) {
        error = closeError;
    }
    if (error == 0) {
        return status;
    }
    std::cerr << kToolName << ": write error: " << std::generic_category().message(error) << '\n';
    return kExitFailure;
}

} // namespace BrisvanePrefsCli
