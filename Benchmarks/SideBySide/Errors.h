#pragma once

#include <stdexcept>

namespace SideBySide {

constexpr int kExitWrongOutcome = 1;
constexpr int kExitSetupFailed = 2;
constexpr int kExitInterrupted = 130;

// An operation gave an answer other than the one the server gives.
class WrongOutcome : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

} // namespace SideBySide
