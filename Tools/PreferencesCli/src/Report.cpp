/*
 * Turns the outcome of a run into lines on out and err. A success touches out alone, while a
 * failure writes its text line to err first, in both modes, and only then the JSON object if one
 * was asked for. Text meant for reading goes through escapeControls; the JSON documents take the
 * strings as they are, and writeJson makes them valid on the way out.
 */
#include "Report.h"

#include "JsonText.h"

#include <BrisvaneTools/UsageErrors.h>

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <utility>

namespace BrisvanePrefsCli {

namespace {

using BrisvaneTools::escapeControls;
using Qelt::BrisvaneUserPreferencesSDK::Error;
using Qelt::BrisvaneUserPreferencesSDK::ErrorCode;
using Qelt::BrisvaneUserPreferencesSDK::SettingsMap;

std::string codeName(ErrorCode code) {
    switch (code) {
    case ErrorCode::Ok:
        return "Ok";
    case ErrorCode::InvalidJson:
        return "InvalidJson";
    case ErrorCode::MissingData:
        return "MissingData";
    case ErrorCode::RequestFailed:
        return "RequestFailed";
    case ErrorCode::Unknown:
        return "Unknown";
    }
    // Reached by a value outside the enumerators, so that the caller still has a name to print.
    return "Unrecognised";
}

// Sorted, so that the same settings always give the same text.
std::map<std::string, std::string> sorted(const SettingsMap& settings) {
    return {settings.begin(), settings.end()};
}

void writeJsonSuccess(const Invocation& invocation, const Outcome& outcome, std::ostream& out) {
    boost::json::object document;
    document["ok"] = true;
    if (takesKey(invocation.command)) {
        document["key"] = invocation.key;
    }
    // Set reads nothing back, so the value shown is the one that was sent; otherwise the member
    // appears only if the outcome holds a value.
    if (invocation.command == Command::Set) {
        document["value"] = invocation.value;
    } else if (outcome.value) {
        document["value"] = *outcome.value;
    }
    if (outcome.settings) {
        boost::json::object settings;
        // A Boost.JSON object keeps the order of insertion, so going through the sorted map fixes
        // the order of the printed names.
        for (const auto& [name, value] : sorted(*outcome.settings)) {
            settings[name] = value;
        }
        document["settings"] = std::move(settings);
    }
    writeJson(out, document);
}

// Prints nothing after Set or Clear, whose outcome has neither field.
void writeTextSuccess(const Outcome& outcome, std::ostream& out) {
    // The value alone and unaltered, so that scripts can capture it.
    if (outcome.value) {
        out << *outcome.value << '\n';
    }
    if (outcome.settings) {
        for (const auto& [name, value] : sorted(*outcome.settings)) {
            // One setting takes one line here, so names and values are escaped, unlike the single
            // value above.
            out << escapeControls(name) << " = " << escapeControls(value) << '\n';
        }
    }
}

} // namespace

void reportSuccess(const Invocation& invocation, const Outcome& outcome, std::ostream& out) {
    if (invocation.json) {
        writeJsonSuccess(invocation, outcome, out);
    } else {
        writeTextSuccess(outcome, out);
    }
}

void reportFailure(const Invocation& invocation, const Error& error, std::ostream& out, std::ostream& err) {
    const std::string name = codeName(error.code);
    err << kToolName << ": " << name;
    if (!error.message.empty()) {
        err << ": " << escapeControls(error.message);
    }
    err << '\n';
    if (invocation.json) {
        boost::json::object document;
        document["ok"] = false;
        if (takesKey(invocation.command)) {
            document["key"] = invocation.key;
        }
        document["code"] = name;
        // For the codes codeName knows, this is also the exit status, e.g. 4 for RequestFailed.
        document["codeValue"] = static_cast<std::int64_t>(error.code);
        document["message"] = error.message;
        writeJson(out, document);
    }
}

void reportToolFailure(bool json, const std::string& message, std::ostream& out, std::ostream& err) {
    err << kToolName << ": " << escapeControls(message) << '\n';
    if (json) {
        boost::json::object document;
        document["ok"] = false;
        // codeName never returns this name, so a script can tell a failure of the tool from one of
        // the operation.
        document["code"] = "ToolFailure";
        document["message"] = message;
        writeJson(out, document);
    }
}

} // namespace BrisvanePrefsCli
