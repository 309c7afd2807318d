#include "StandardOutputPlatform.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <stdio.h> // NOLINT(modernize-deprecated-headers): _fileno is declared here, not in <cstdio>

namespace BrisvanePrefsCli {

// A value goes out byte for byte, as on POSIX: text mode would turn each
// line break into CR LF, and a script reading a value would get it changed.
// A closed stdout is not told apart here.
bool prepareStandardOutput() {
    _setmode(_fileno(stdout), _O_BINARY);
    return false;
}

int closeStandardOutput(bool /*wroteAnything*/) {
    return 0;
}

} // namespace BrisvanePrefsCli
