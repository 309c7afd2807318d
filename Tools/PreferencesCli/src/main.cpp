#include "PreferencesCli.h"
#include "StandardOutput.h"

#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    const BrisvanePrefsCli::StandardOutput standardOutput;
    // Held until the end, so that a failed write is seen whatever printed it
    // (a value, a JSON document, the help, the version).
    std::ostringstream out;
    const int status = BrisvanePrefsCli::run(argc, argv, out, std::cerr);
    return standardOutput.write(out.str(), status);
}
