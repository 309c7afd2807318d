#include "PreferencesCli.h"

#include <BrisvaneTools/UsageErrors.h>
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/Version.h>
#include <Qelt/HTTPClient.h>

#include <CLI/CLI.hpp>
#include <boost/json.hpp>
#include <boost/locale/utf.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fstream>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace BrisvanePrefsCli {

namespace {

using BrisvaneTools::escapeControls;
using BrisvaneTools::UsageError;
using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using Qelt::BrisvaneUserPreferencesSDK::Error;
using Qelt::BrisvaneUserPreferencesSDK::ErrorCode;
using Qelt::BrisvaneUserPreferencesSDK::SettingsMap;

constexpr const char* kToolName = "brisvane-prefs";
constexpr const char* kTokenEnv = "BRISVANE_PREFS_TOKEN";

// Anything else that stops the tool before or around the operation (an
// unreadable token file, say).
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { Set, Get, Clear, List };

struct Invocation {
    Command command = Command::List;
    std::string key;
    std::string value;
    std::string url;
    std::string scope;
    std::string user;
    std::optional<std::string> tokenFile;
    std::optional<std::uint32_t> timeoutMs;
    bool json = false;
};

// The outcome of the one operation, with what it read.
struct Outcome {
    Error error;
    std::optional<std::string> value;
    std::optional<SettingsMap> settings;
};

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
    return "Unrecognised";
}

int exitStatusFor(ErrorCode code) {
    switch (code) {
    case ErrorCode::Ok:
    case ErrorCode::InvalidJson:
    case ErrorCode::MissingData:
    case ErrorCode::RequestFailed:
    case ErrorCode::Unknown:
        return static_cast<int>(code);
    }
    return kExitFailure;
}

// The URL as it may be shown in a message: whatever stands where a user name
// and password would be is replaced by ***, since it may be a secret. A URL
// that does not parse is cut at its last '@', wherever that is, because its
// authority cannot be told apart from the rest with certainty.
std::string redactedUrl(const std::string& url) {
    if (const auto parsed = boost::urls::parse_absolute_uri(url)) {
        if (!parsed->has_userinfo()) {
            return url;
        }
        const std::string_view userinfo = parsed->encoded_userinfo();
        const auto start = static_cast<std::size_t>(userinfo.data() - parsed->data());
        return url.substr(0, start) + "***" + url.substr(start + userinfo.size());
    }
    const std::size_t at = url.rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    const std::size_t schemeEnd = url.find("://");
    const std::size_t start = schemeEnd == std::string::npos || schemeEnd > at ? 0 : schemeEnd + 3;
    return url.substr(0, start) + "***" + url.substr(at);
}

// The base URL must name an HTTP(S) service and nothing else: credentials in a
// URL would be visible on the command line, and a query or fragment would end
// up in the middle of every request URL. (Trailing slashes are the client's to
// drop.)
std::string checkedBaseUrl(const std::string& url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        throw UsageError("--url must be an absolute URL such as http://127.0.0.1:8080, not '" + redactedUrl(url) + "'");
    }
    if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) {
        throw UsageError("--url must start with http:// or https://, not '" + redactedUrl(url) + "'");
    }
    if (parsed->encoded_host().empty()) {
        throw UsageError("--url must name a host, not '" + redactedUrl(url) + "'");
    }
    if (parsed->has_userinfo()) {
        throw UsageError("--url must not hold a user name or password; give a token through " + std::string(kTokenEnv) +
                         " or --token-file");
    }
    if (parsed->has_query() || parsed->has_fragment()) {
        throw UsageError("--url must be a base URL without a query or fragment, not '" + redactedUrl(url) + "'");
    }
    return url;
}

// A bearer token travels in an HTTP header, so it must be one line of visible
// ASCII; anything else would break or extend the header.
void checkToken(const std::string& token, const std::string& origin) {
    const bool visible = std::all_of(token.begin(), token.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
    if (!visible) {
        throw ToolError("the token from " + origin + " holds spaces or characters that cannot go in an HTTP header");
    }
}

std::string trimmed(const std::string& text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

// A token is short; a cap keeps a wrong path (a log, a device) from being
// read whole and sent as a header.
constexpr std::size_t kMaxTokenFileBytes = std::size_t{64} * 1024;

std::string tooLarge(const std::string& path) {
    return "the token file " + path + " is too large to hold a token (over 64 KiB)";
}

std::string notRegular(const std::string& path) {
    return "the token file " + path + " is not a regular file";
}

#ifdef _WIN32
// Windows has no FIFOs at file-system paths, so a check before opening is
// enough to keep a folder or a device from being read.
std::string readBoundedRegularFile(const std::string& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        throw ToolError("cannot read the token file " + path);
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw ToolError(notRegular(path));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw ToolError("cannot read the token file " + path);
    }
    std::string contents(kMaxTokenFileBytes + 1, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (file.bad()) {
        throw ToolError("cannot read the token file " + path);
    }
    contents.resize(static_cast<std::size_t>(file.gcount()));
    return contents;
}
#else
// Closes the descriptor on every way out of the reader.
class OpenFile {
public:
    explicit OpenFile(int fd) : m_fd(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&&) = delete;
    OpenFile& operator=(OpenFile&&) = delete;
    ~OpenFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Opened without waiting, then checked on the open descriptor itself: a
// FIFO or a device would otherwise block the tool for as long as nobody
// writes to it, and a check by name before opening could be raced.
std::string readBoundedRegularFile(const std::string& path) {
    const auto failure = [&path](int error) {
        return ToolError("cannot read the token file " + path + ": " + std::generic_category().message(error));
    };
    const OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        throw failure(errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        throw failure(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        throw ToolError(notRegular(path));
    }
    // One byte past the cap tells a file that is too large, also one that
    // grows while it is read.
    std::string contents(kMaxTokenFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < contents.size()) {
        const ssize_t got = ::read(file.get(), contents.data() + filled, contents.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw failure(errno);
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    return contents;
}
#endif

std::string readTokenFile(const std::string& path) {
    const std::string contents = readBoundedRegularFile(path);
    if (contents.size() > kMaxTokenFileBytes) {
        throw ToolError(tooLarge(path));
    }
    // Files written by editors and `echo` end in a line break.
    std::string token = trimmed(contents);
    if (token.empty()) {
        throw ToolError("the token file " + path + " is empty");
    }
    checkToken(token, "the token file " + path);
    return token;
}

// The file named on the command line wins over the environment. No token at
// all sends no credentials.
std::optional<std::string> resolveToken(const Invocation& invocation) {
    if (invocation.tokenFile) {
        return readTokenFile(*invocation.tokenFile);
    }
    const char* fromEnv = std::getenv(kTokenEnv); // NOLINT(concurrency-mt-unsafe): read once, before any thread
    if (fromEnv == nullptr || *fromEnv == '\0') {
        return std::nullopt;
    }
    std::string token = fromEnv;
    checkToken(token, kTokenEnv);
    return token;
}

std::shared_ptr<Qelt::IHTTPClient> makeHttpClient(const Invocation& invocation) {
    Qelt::HTTPClientOptions options;
    if (invocation.timeoutMs) {
        options.totalTimeout = std::chrono::milliseconds(*invocation.timeoutMs);
        options.connectTimeout = std::min(options.connectTimeout, options.totalTimeout);
    }
    if (std::optional<std::string> token = resolveToken(invocation)) {
        options.tokenProvider = [token = std::move(*token)]() -> std::optional<std::string> { return token; };
    }
    return std::make_shared<Qelt::HTTPClient>(true, std::move(options));
}

Outcome perform(const Invocation& invocation) {
    const BrisvaneUserPreferencesSDKImpl client(invocation.url, invocation.scope, invocation.user,
                                                makeHttpClient(invocation));
    switch (invocation.command) {
    case Command::Set:
        return {client.setPreference(invocation.key, invocation.value), std::nullopt, std::nullopt};
    case Command::Get: {
        auto [value, error] = client.getPreference(invocation.key);
        return {error, std::move(value), std::nullopt};
    }
    case Command::Clear:
        return {client.clearPreference(invocation.key), std::nullopt, std::nullopt};
    case Command::List: {
        auto [settings, error] = client.getAllSettings();
        return {error, std::nullopt, std::move(settings)};
    }
    }
    throw ToolError("unknown command");
}

bool takesKey(Command command) {
    return command != Command::List;
}

// The text with every byte that is not part of a well-formed UTF-8 sequence
// (a stray continuation byte, a cut-off sequence, an overlong form, an
// encoded surrogate, 0xF5 to 0xFF) replaced by U+FFFD, one for each byte.
std::string validUtf8(std::string_view text) {
    using Utf8 = boost::locale::utf::utf_traits<char>;
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size());
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    while (position != end) {
        const char* const start = position;
        const boost::locale::utf::code_point decoded = Utf8::decode(position, end);
        if (decoded == boost::locale::utf::illegal || decoded == boost::locale::utf::incomplete) {
            result += kReplacement;
            position = start + 1;
        } else {
            result.append(start, position);
        }
    }
    return result;
}

// Boost.JSON writes strings byte for byte, so a key from the command line or
// a text from the service that is not UTF-8 would make the output something
// no strict JSON parser reads. Every string and name is made valid first.
boost::json::value withValidUtf8(const boost::json::value& value) {
    if (value.is_string()) {
        return boost::json::string(validUtf8(value.get_string()));
    }
    if (value.is_object()) {
        boost::json::object cleaned;
        for (const auto& [name, member] : value.get_object()) {
            cleaned[validUtf8(name)] = withValidUtf8(member);
        }
        return cleaned;
    }
    if (value.is_array()) {
        boost::json::array cleaned;
        for (const auto& element : value.get_array()) {
            cleaned.push_back(withValidUtf8(element));
        }
        return cleaned;
    }
    return value;
}

void writeJson(std::ostream& out, const boost::json::object& document) {
    out << boost::json::serialize(withValidUtf8(document)) << '\n';
}

void reportSuccess(const Invocation& invocation, const Outcome& outcome, std::ostream& out) {
    if (invocation.json) {
        boost::json::object document;
        document["ok"] = true;
        if (takesKey(invocation.command)) {
            document["key"] = invocation.key;
        }
        if (invocation.command == Command::Set) {
            document["value"] = invocation.value;
        } else if (outcome.value) {
            document["value"] = *outcome.value;
        }
        if (outcome.settings) {
            // Sorted, so that the same settings always give the same text.
            const std::map<std::string, std::string> sorted(outcome.settings->begin(), outcome.settings->end());
            boost::json::object settings;
            for (const auto& [name, value] : sorted) {
                settings[name] = value;
            }
            document["settings"] = std::move(settings);
        }
        writeJson(out, document);
        return;
    }
    // The value alone and unaltered, so that scripts can capture it.
    if (outcome.value) {
        out << *outcome.value << '\n';
    }
    if (outcome.settings) {
        const std::map<std::string, std::string> sorted(outcome.settings->begin(), outcome.settings->end());
        for (const auto& [name, value] : sorted) {
            out << escapeControls(name) << " = " << escapeControls(value) << '\n';
        }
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
        document["code"] = "ToolFailure";
        document["message"] = message;
        writeJson(out, document);
    }
}

constexpr std::uint32_t kMaxTimeoutMs = 24U * 60U * 60U * 1000U;

// Whole milliseconds in decimal digits alone. Read by the tool, not by
// CLI11, which would take "010" as octal and "0x10" as hexadecimal.
std::optional<std::uint32_t> timeoutIn(std::string_view text) {
    std::uint32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end || value < 1 || value > kMaxTimeoutMs) {
        return std::nullopt;
    }
    return value;
}

CLI::Validator timeoutCheck(const std::string& name) {
    return BrisvaneTools::usageCheck([name](const std::string& text) {
        if (!timeoutIn(text)) {
            throw std::invalid_argument(name + " must be a whole number of milliseconds from 1 to " +
                                        std::to_string(kMaxTimeoutMs) + ", not '" + text + "'");
        }
        return text;
    });
}

// "a, b or c"
std::string listed(const std::vector<std::string>& names, const char* lastJoint) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? lastJoint : ", ") + names[i];
    }
    return text;
}

std::string subcommandChoices(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* subcommand : app.get_subcommands([](const CLI::App* /*any*/) { return true; })) {
        names.push_back(subcommand->get_name());
    }
    return listed(names, " or ");
}

// Short, lower-case and plain, as a mistyped subcommand is; anything else
// standing there may be a token or a password pasted in the wrong place.
bool looksLikeAWord(const std::string& text) {
    constexpr std::size_t kLongestWord = 16;
    const auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
    return !text.empty() && text.size() <= kLongestWord && isLetter(text.front()) &&
           std::all_of(text.begin(), text.end(), [&isLetter](char c) { return isLetter(c) || c == '-' || c == '_'; });
}

std::string unknownSubcommand(const CLI::App& app, const std::string& given) {
    const std::string shown = looksLikeAWord(given) ? "'" + given + "'" : "(not shown, since it may be a secret)";
    return "unknown subcommand " + shown + "; expected " + subcommandChoices(app);
}

// What is missing first: a required option, the subcommand, or the
// subcommand's arguments, in the order the parser checks them.
std::string whatIsMissing(const CLI::App& app, const CLI::Error& error) {
    const auto missing =
        app.get_options([](const CLI::Option* option) { return option->get_required() && option->count() == 0; });
    if (!missing.empty()) {
        const CLI::Option& option = *missing.front();
        const std::string fromEnv = option.get_envname().empty() ? "" : " (or set " + option.get_envname() + ")";
        return option.get_name() + " is required" + fromEnv;
    }
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (chosen.empty()) {
        return "a subcommand is required: " + subcommandChoices(app);
    }
    std::vector<std::string> arguments;
    for (const CLI::Option* positional :
         chosen.front()->get_options([](const CLI::Option* option) { return option->get_positional(); })) {
        arguments.push_back(positional->get_name());
    }
    return arguments.empty() ? error.what() : chosen.front()->get_name() + " needs " + listed(arguments, " and ");
}

// The one line that tells what is wrong with the command line. Arguments
// that fit nothing come first: a misspelt option leaves a required one
// missing, and that is not what needs fixing.
std::string usageProblem(const CLI::App& app, const CLI::Error& error) {
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        const std::vector<std::string> leftovers = app.remaining(true);
        if (std::any_of(leftovers.begin(), leftovers.end(), BrisvaneTools::looksLikeAnOption)) {
            return BrisvaneTools::unexpectedArguments(leftovers);
        }
        if (!leftovers.empty() && app.get_subcommands().empty()) {
            return unknownSubcommand(app, leftovers.front());
        }
        return whatIsMissing(app, error);
    }
    return BrisvaneTools::parserProblem(app, error);
}

std::string usageErrorMessage(const CLI::App* app, const CLI::Error& error) {
    return BrisvaneTools::usageErrorLines(kToolName, usageProblem(*app, error));
}

void requireNonEmpty(const std::string& text, const std::string& what) {
    if (text.empty()) {
        throw UsageError(what + " must not be empty");
    }
}

} // namespace

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Reads and changes one user's preferences on the Brisvane preferences service.", kToolName};
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(kToolName) + " " + BRISVANE_PREFERENCES_SDK_VERSION_STRING,
                         "Print the tool's name and version and exit");
    // Options of the tool may also follow the subcommand: `get theme --json`.
    app.fallthrough();
    // A flag is given or not: `--json=no` would otherwise turn it off.
    app.option_defaults()->disable_flag_override();
    app.failure_message(usageErrorMessage);
    app.footer(std::string("Token: from the environment variable ") + kTokenEnv +
               " or from --token-file FILE (the file wins); never on the command line.\n"
               "Exit status: 0 ok; 2 InvalidJson, 3 MissingData, 4 RequestFailed, 5 Unknown; 64 usage error; "
               "1 output that could not be written, or any other failure.");

    Invocation invocation;
    app.add_option("--url", invocation.url, "Base URL of the service, e.g. http://127.0.0.1:8080")
        ->type_name("URL")
        ->envname("BRISVANE_PREFS_URL")
        ->required();
    app.add_option("--scope", invocation.scope, "Scope of the preferences")
        ->type_name("SCOPE")
        ->envname("BRISVANE_PREFS_SCOPE")
        ->required();
    app.add_option("--user", invocation.user, "User whose preferences are read or changed")
        ->type_name("USER")
        ->envname("BRISVANE_PREFS_USER")
        ->required();
    std::string tokenFile;
    CLI::Option* tokenFileOption =
        app.add_option("--token-file", tokenFile, "File holding the bearer token (surrounding white space is ignored)")
            ->type_name("FILE");
    std::string timeoutText;
    CLI::Option* timeoutOption = app.add_option("--timeout-ms", timeoutText,
                                                "Total time allowed for the request, in milliseconds (1 to " +
                                                    std::to_string(kMaxTimeoutMs) + ")")
                                     ->type_name("MS")
                                     ->check(timeoutCheck("--timeout-ms"));
    app.add_flag("--json", invocation.json, "Print one JSON object on stdout, for scripts");
    // Not offered, only caught: a token on the command line is visible to every
    // user of the machine, and must not be echoed back in an error either.
    std::string refusedToken;
    CLI::Option* tokenOption = app.add_option("--token", refusedToken)->group("");

    CLI::App* setCommand = app.add_subcommand("set", "Store VALUE as the preference KEY");
    setCommand->add_option("KEY", invocation.key, "Name of the preference")->required();
    setCommand->add_option("VALUE", invocation.value, "Value to store (put -- before a value that starts with -)")
        ->required();
    CLI::App* getCommand = app.add_subcommand("get", "Print the value of the preference KEY");
    getCommand->add_option("KEY", invocation.key, "Name of the preference")->required();
    CLI::App* clearCommand = app.add_subcommand("clear", "Remove the preference KEY");
    clearCommand->add_option("KEY", invocation.key, "Name of the preference")->required();
    CLI::App* listCommand =
        app.add_subcommand("list", "Print every setting of the user, stored values over declared defaults");

    // Help and version go to out with status 0; every other outcome is a
    // usage error, reported on err alone.
    const auto usageExit = [&](const CLI::Error& error) { return BrisvaneTools::usageExit(app, error, out, err); };
    // Outranks whatever else is wrong: the token must not stay on the command line.
    const UsageError tokenRefused(std::string("--token is not accepted: a token on the command line is visible to "
                                              "other users; use ") +
                                  kTokenEnv + " or --token-file");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& parseError) {
        if (tokenOption->count() > 0) {
            return usageExit(tokenRefused);
        }
        return usageExit(parseError);
    }
    if (tokenOption->count() > 0) {
        return usageExit(tokenRefused);
    }

    try {
        if (tokenFileOption->count() > 0) {
            requireNonEmpty(tokenFile, "--token-file");
            invocation.tokenFile = tokenFile;
        }
        if (timeoutOption->count() > 0) {
            invocation.timeoutMs = timeoutIn(timeoutText);
        }
        if (setCommand->parsed()) {
            invocation.command = Command::Set;
        } else if (getCommand->parsed()) {
            invocation.command = Command::Get;
        } else if (clearCommand->parsed()) {
            invocation.command = Command::Clear;
        } else if (listCommand->parsed()) {
            invocation.command = Command::List;
        }
        invocation.url = checkedBaseUrl(invocation.url);
        requireNonEmpty(invocation.scope, "--scope");
        requireNonEmpty(invocation.user, "--user");
        if (takesKey(invocation.command)) {
            requireNonEmpty(invocation.key, "KEY");
        }
    } catch (const UsageError& usageError) {
        return usageExit(usageError);
    }

    try {
        const Outcome outcome = perform(invocation);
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

} // namespace BrisvanePrefsCli
