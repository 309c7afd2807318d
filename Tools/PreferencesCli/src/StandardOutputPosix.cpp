#include "StandardOutputPlatform.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace BrisvanePrefsCli {

// With stdout closed, the first file or socket the tool opens would take its
// place and receive the output. /dev/null holds the place instead, and any
// output is reported lost, as writing to the closed stdout would have been.
bool prepareStandardOutput() {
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

// A file system may report a failed write only when the file is closed.
int closeStandardOutput(bool wroteAnything) {
    if (::close(STDOUT_FILENO) != 0 && (wroteAnything || errno != EBADF)) {
        return errno;
    }
    return 0;
}

} // namespace BrisvanePrefsCli
