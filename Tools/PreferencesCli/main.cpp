#include "PreferencesCli.h"

#include <iostream>

int main(int argc, char** argv) {
    return BrisvanePrefsCli::run(argc, argv, std::cout, std::cerr);
}
