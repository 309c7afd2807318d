#pragma once

// How both command-line programs (brisvane-prefs and brisvane-prefs-emulator)
// report a command line they refuse: status 64, then on stderr one line
// naming the problem and a second one pointing at --help. Header-only, so
// that each program takes it without a library of its own.

#include <CLI/CLI.hpp>

#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace BrisvaneTools {

// As in BSD's sysexits: the command line was wrong.
inline constexpr int kExitUsage = 64;
inline constexpr const char* kUsageHint = "Run with --help for usage.";

// The command line was wrong, with the whole message. A CLI11 error, so that
// what the parser finds and what a program's own checks find are reported
// alike; thrown from a validator, it also keeps CLI11 from rewording it.
class UsageError : public CLI::ParseError {
public:
    explicit UsageError(std::string message)
        : CLI::ParseError("UsageError", std::move(message), CLI::ExitCodes::ValidationError) {}
};

// A CLI11 validator from a check that returns the value as CLI11 is to read
// it, and throws std::invalid_argument, naming the option, for a value it
// refuses; the refusal becomes a usage error.
template <typename Check> CLI::Validator usageCheck(Check check) {
    return {[check = std::move(check)](std::string& text) {
                try {
                    text = check(text);
                } catch (const std::invalid_argument& refused) {
                    throw UsageError(refused.what());
                }
                return std::string();
            },
            std::string()};
}

// Text shown on a terminal may hold control characters; shown raw they could
// rewrite the screen or forge extra lines, so they are shown as \xNN.
inline std::string escapeControls(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            constexpr const char* kHex = "0123456789abcdef";
            shown += "\\x";
            shown += kHex[byte >> 4U];
            shown += kHex[byte & 0x0FU];
        } else {
            shown += c;
        }
    }
    return shown;
}

inline bool looksLikeAnOption(const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-';
}

// What is said about arguments that fit no option. The parser's own message
// lists them all, and one may be a secret: the value after a misspelt
// --token, or a token pasted in the wrong place. Only the names of unknown
// options are shown, without any joined value; the rest are counted.
inline std::string unexpectedArguments(const std::vector<std::string>& extras) {
    std::vector<std::string> options;
    std::size_t others = 0;
    for (const std::string& extra : extras) {
        if (extra.size() > 2 && extra.rfind("--", 0) == 0) {
            options.push_back(extra.substr(0, extra.find('=')));
        } else if (looksLikeAnOption(extra) && extra[1] != '-') {
            options.push_back(extra.substr(0, 2)); // -tVALUE is -t with a value
        } else {
            ++others;
        }
    }
    std::string message;
    if (!options.empty()) {
        message = options.size() == 1 ? "unknown option" : "unknown options";
        for (std::size_t i = 0; i < options.size(); ++i) {
            message += (i == 0 ? " " : ", ") + options[i];
        }
    }
    if (others > 0) {
        message += message.empty() ? "" : "; ";
        message += others == 1
                       ? "1 unexpected argument (not shown, since it may be a secret)"
                       : std::to_string(others) + " unexpected arguments (not shown, since they may be secrets)";
    }
    return message.empty() ? "unexpected arguments" : message;
}

// A value missing, a flag given a value, an option given twice. CLI11 names
// the option only in the text of these errors, at its start.
inline std::string mismatchedValues(const CLI::ArgumentMismatch& error) {
    const std::string_view text = error.what();
    const auto endsWith = [text](std::string_view tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::string name(text.substr(0, text.find_first_of(": ")));
    if (endsWith(" missing")) {
        return name + " needs a value";
    }
    if (endsWith(" was given a disallowed flag override")) {
        // Named here without its dashes.
        return (name.size() == 1 ? "-" : "--") + name + " takes no value";
    }
    if (text.find(": At Most ") != std::string::npos) {
        return name + " may be given only once";
    }
    return std::string(text);
}

// What the parser's error says is wrong, in the programs' own words where
// CLI11's would show a secret or not name the option.
inline std::string parserProblem(const CLI::App& app, const CLI::Error& error) {
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        return unexpectedArguments(app.remaining(true));
    }
    if (const auto* mismatch = dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
        return mismatchedValues(*mismatch);
    }
    return error.what();
}

// The two lines for stderr.
inline std::string usageErrorLines(std::string_view program, std::string_view problem) {
    return std::string(program) + ": " + escapeControls(problem) + "\n" + kUsageHint + "\n";
}

// Reports what ended the parse, through the app's failure message, and gives
// the exit status: 0 for --help and --version, which go to out, else the
// usage status.
inline int usageExit(const CLI::App& app, const CLI::Error& error, std::ostream& out = std::cout,
                     std::ostream& err = std::cerr) {
    return app.exit(error, out, err) == static_cast<int>(CLI::ExitCodes::Success) ? 0 : kExitUsage;
}

} // namespace BrisvaneTools
