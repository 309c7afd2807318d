#include "PreferencesCli.h"

#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h> // NOLINT(modernize-deprecated-headers): _fileno is declared here, not in <cstdio>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // A value goes out byte for byte, as on POSIX: text mode would turn each
    // line break into CR LF, and a script reading a value would get it changed.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    return BrisvanePrefsCli::run(argc, argv, std::cout, std::cerr);
}
