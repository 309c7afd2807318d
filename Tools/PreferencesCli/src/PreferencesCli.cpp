/*
 * Turns a command line into an exit status. Parsing may end the run by itself; otherwise one
 * operation runs, and its result or failure is reported on the caller's streams. Exceptions from
 * performing or reporting become a tool failure, but parsing lies outside that catch.
 */
#include "PreferencesCli.h"

#include "CommandLine.h"
#include "ExitStatus.h"
#include "Operation.h"
#include "Report.h"

#include <exception>

namespace BrisvanePrefsCli {

namespace {

using Qelt::BrisvaneUserPreferencesSDK::ErrorCode;

int exitStatusFor(ErrorCode code) {
    switch (code) {
    case ErrorCode::Ok:
    case ErrorCode::InvalidJson:
    case ErrorCode::MissingData:
    case ErrorCode::RequestFailed:
    case ErrorCode::Unknown:
        return exitStatusOf(code);
    }
    // A code outside the listed ones still yields a nonzero status.
    return kExitFailure;
}

int performAndReport(const Invocation& invocation, std::ostream& out, std::ostream& err) {
    try {
        const Outcome outcome = perform(invocation, err);
        if (outcome.error.isOk()) {
            reportSuccess(invocation, outcome, out);
            return kExitOk;
        }
        reportFailure(invocation, outcome.error, out, err);
        return exitStatusFor(outcome.error.code);
    } catch (const std::exception& failure) {
        reportToolFailure(invocation.json, failure.what(), out, err);
        return kExitFailure;
    }
}

} // namespace

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CommandLine commandLine;
    // A status from parse means there is nothing to perform, so invocation() is read only without
    // one.
    if (const std::optional<int> status = commandLine.parse(argc, argv, out, err)) {
        return *status;
    }
    return performAndReport(commandLine.invocation(), out, err);
}

} // namespace BrisvanePrefsCli
