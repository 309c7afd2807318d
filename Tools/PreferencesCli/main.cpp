#include "PreferencesCli.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h> // NOLINT(modernize-deprecated-headers): _fileno is declared here, not in <cstdio>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// With stdout closed, the first file or socket the tool opens would take its
// place and receive the output. /dev/null holds the place instead, and any
// output is reported lost, as writing to the closed stdout would have been.
bool holdClosedStdout() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) {
        return false;
    }
    const int placeholder = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (placeholder >= 0 && placeholder != STDOUT_FILENO) {
        ::dup2(placeholder, STDOUT_FILENO);
        ::close(placeholder);
    }
    return true;
}
#endif

// Writes the tool's output and checks that all of it reached stdout: a value
// lost to a full disk or a closed stdout must not pass for success. The
// failure surfaces at the write, the flush or the close, and makes the exit
// status 1, as with coreutils.
int writeOutput(const std::string& text, bool stdoutClosed, int status) {
    int error = 0;
    if (!text.empty()) {
        if (stdoutClosed) {
            error = EBADF;
        } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
            error = errno;
        }
    }
    if (std::fflush(stdout) != 0 && error == 0) {
        error = errno;
    }
#ifndef _WIN32
    // A file system may report a failed write only when the file is closed.
    // Nothing was lost if nothing was written to a stdout that is not open.
    if (::close(STDOUT_FILENO) != 0 && error == 0 && (!text.empty() || errno != EBADF)) {
        error = errno;
    }
#endif
    if (error == 0) {
        return status;
    }
    std::cerr << "brisvane-prefs: write error: " << std::generic_category().message(error) << '\n';
    return BrisvanePrefsCli::kExitFailure;
}

} // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // A value goes out byte for byte, as on POSIX: text mode would turn each
    // line break into CR LF, and a script reading a value would get it changed.
    _setmode(_fileno(stdout), _O_BINARY);
    const bool stdoutClosed = false;
#else
    const bool stdoutClosed = holdClosedStdout();
#endif
    // Held until the end, so that a failed write is seen whatever printed it
    // (a value, a JSON document, the help, the version).
    std::ostringstream out;
    const int status = BrisvanePrefsCli::run(argc, argv, out, std::cerr);
    return writeOutput(out.str(), stdoutClosed, status);
}
