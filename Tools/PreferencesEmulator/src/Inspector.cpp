/*
 * Serves the inspector's page files and the JSON API behind them, on top of the preference store,
 * the settings catalog, the request journal and an optional fault injector. A request enters
 * through handle(), which checks how it is addressed, lets route() pick an answer by the number
 * and text of the path segments, and puts the page headers on whatever comes back. The free
 * functions above the class turn records into JSON and text into filters or settings. They report
 * bad input with std::invalid_argument, which the calling handler turns into a 400. A list of
 * requests also reserves memory from a budget, and that reservation leaves handle() together with
 * the response.
 */
#include "Inspector.h"

#include "HostCheck.h"
#include "InspectorAssets.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace BrisvaneEmulator {
namespace http = boost::beast::http;
namespace json = boost::json;

namespace {

// Only this page's own files may run or style anything, nothing may frame
// it, and no form may be sent from it: a value that slipped into the markup
// still could not do anything.
constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Uses set(), which replaces a field of the same name, so a header the answer already carries ends
// up with the value given here and not twice.
void withPageHeaders(Response& response) {
    response.set("Content-Security-Policy", contentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("Cross-Origin-Resource-Policy", "same-origin");
    response.set(http::field::cache_control, "no-store");
}

// A 308 makes the client repeat the same method at the new location. prepare_payload() writes a
// Content-Length of 0, without which a client on a kept-alive connection could not tell that the
// answer has ended.
Response redirect(const Request& request, std::string_view location) {
    Response response{http::status::permanent_redirect, request.version()};
    response.set(http::field::location, location);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

// The name is only compared with the entries of the built-in list and never becomes a file system
// path, so a name such as ".." simply matches nothing and gets the 404.
Response asset(const Request& request, std::string_view name) {
    for (const InspectorAsset& file : inspectorAssets()) {
        if (file.name == name) {
            Response response{http::status::ok, request.version()};
            response.set(http::field::content_type, file.contentType);
            response.keep_alive(request.keep_alive());
            response.body() = file.content;
            response.prepare_payload();
            return response;
        }
    }
    return errorAnswer(request, http::status::not_found, "no such file");
}

// "2026-12-23T02:01:02.345Z"
std::string utcTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past, also for times before 1970, so the time left after taking off
    // the day is never negative. Cutting to milliseconds first makes the clock's subseconds a
    // count from 0 to 999, which fits %03d.
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto day = floor<days>(milliseconds);
    const year_month_day date{day};
    const hh_mm_ss clock{milliseconds - day};
    // A four-digit year needs 24 characters and the terminator; snprintf would cut longer text
    // short, not overrun the array.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text.data();
}

json::value orNull(const std::optional<std::string>& text) {
    return text ? json::value(*text) : json::value(nullptr);
}

json::object bodyJson(const RecordedBody& body) {
    return json::object{{"body", body.text}, {"size", body.size}, {"truncated", body.truncated}};
}

// Each entry has the same members whatever was recorded: what is absent is written as null, so a
// reader need not tell a missing member from an empty one.
json::object entryJson(const RecordedRequest& entry) {
    json::object object;
    object["id"] = entry.id;
    object["time"] = utcTime(entry.time);
    object["method"] = entry.method;
    object["target"] = entry.target;
    object["scope"] = entry.resource ? json::value(entry.resource->scope) : json::value(nullptr);
    object["user"] = entry.resource ? json::value(entry.resource->user) : json::value(nullptr);
    // Null in two cases: the request named no resource at all, or its resource has no key.
    object["key"] = entry.resource ? orNull(entry.resource->key) : json::value(nullptr);
    object["status"] = entry.status ? json::value(*entry.status) : json::value(nullptr);
    object["defaultsIncluded"] = entry.defaultsIncluded;
    // For example 1.23456 becomes 1234.56, rounds to 1235 and is written as 1.235.
    object["latencyMs"] = std::round(entry.latency.count() * 1000) / 1000; // to the microsecond
    object["request"] = bodyJson(entry.request);
    object["response"] = bodyJson(entry.response);
    object["responseOnWire"] = entry.compressedResponseBytes
                                   ? json::object{{"encoding", "gzip"}, {"size", *entry.compressedResponseBytes}}
                                   : json::value(nullptr);
    object["fault"] = entry.fault.empty() ? json::value(nullptr) : json::value(entry.fault);
    object["traceparent"] = entry.traceparent.empty() ? json::value(nullptr) : json::value(entry.traceparent);
    object["requestId"] = entry.requestId.empty() ? json::value(nullptr) : json::value(entry.requestId);
    return object;
}

// "404" for one status, "4xx" for a class of them. Throws
// std::invalid_argument.
void readStatusFilter(std::string_view text, RequestFilter& filter) {
    // Only first digits 1 to 5 count as a class, and each x may be of either case. Anything else,
    // such as "6xx", goes on to the number parser and is refused there.
    if (text.size() == 3 && text[0] >= '1' && text[0] <= '5' && (text[1] == 'x' || text[1] == 'X') &&
        (text[2] == 'x' || text[2] == 'X')) {
        // For "4xx": '4' - '0' is 4, times 100 is 400, so the filter spans 400 to 499.
        const auto hundreds = static_cast<unsigned>(text[0] - '0') * 100;
        filter.lowestStatus = hundreds;
        filter.highestStatus = hundreds + 99;
        return;
    }
    // The parser's own message would speak of a number only, so it is replaced by one that names
    // both accepted forms. The filter is still unchanged when this throws.
    try {
        const auto status = static_cast<unsigned>(parseWholeNumber(text, 100, 599, "status"));
        filter.lowestStatus = status;
        filter.highestStatus = status;
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("status must be a status such as 404 or a class such as 4xx");
    }
}

json::object defaultsJson(const SettingsCatalog::Defaults& defaults) {
    json::object object;
    for (const auto& [name, value] : defaults) {
        object[name] = value;
    }
    return object;
}

// One user's settings as the service's listing merges them: every stored
// value, and every declared default not overridden.
json::array mergedSettings(const PreferenceStore::UserPreferences& stored, const SettingsCatalog::Defaults& declared) {
    // A merge of two sequences that must both be sorted by name in ascending order; otherwise a
    // name present in both could be listed twice. With a and c stored, and b and c declared, it
    // yields a (stored, default null), b (its declared value, not stored) and c (the stored value
    // beside its default).
    json::array settings;
    auto storedIt = stored.begin();
    auto declaredIt = declared.begin();
    while (storedIt != stored.end() || declaredIt != declared.end()) {
        // Both tests use <=, so equal names set both flags and give one entry. While either side
        // has elements left at least one flag is true, which is what ends the loop.
        const bool takeStored =
            declaredIt == declared.end() || (storedIt != stored.end() && storedIt->first <= declaredIt->first);
        const bool isDeclared =
            declaredIt != declared.end() && (storedIt == stored.end() || declaredIt->first <= storedIt->first);
        const std::string& name = takeStored ? storedIt->first : declaredIt->first;
        settings.push_back(
            json::object{{"name", name},
                         {"value", takeStored ? storedIt->second : declaredIt->second},
                         {"default", isDeclared ? json::value(declaredIt->second) : json::value(nullptr)},
                         {"stored", takeStored}});
        // The iterators move only after the entry is built, since name and the values refer to the
        // elements they point at. When both flags are set both must move, or the same name would
        // come round again.
        if (takeStored) {
            ++storedIt;
        }
        if (isDeclared) {
            ++declaredIt;
        }
    }
    return settings;
}

// The members' types are checked here; their ranges are checked with the
// settings as a whole, by the fault injector, as for the command line's.
double numberMember(const json::value& value, std::string_view name) {
    // Integers pass too: a rate written as 1 is read as 1.0.
    if (!value.is_number()) {
        throw std::invalid_argument(std::string(name) + " must be a number");
    }
    return value.to_number<double>();
}

unsigned wholeMember(const json::value& value, std::string_view name) {
    // The conversion reports a negative, fractional or too large number through the error code.
    // The overload that throws would raise an exception that changeFaults() does not catch as a
    // bad request.
    boost::system::error_code notWhole;
    const unsigned number = value.is_number() ? value.to_number<unsigned>(notWhole) : 0;
    if (!value.is_number() || notWhole) {
        throw std::invalid_argument(std::string(name) + " must be a whole number, not negative");
    }
    return number;
}

// Applies a PUT body's members to the settings in force. Throws
// std::invalid_argument naming a member of the wrong type or an unknown one.
void applyFaultChanges(const json::object& changes, FaultSettings& settings, std::optional<bool>& enabled) {
    // Members the body leaves out keep their current values. When a member is refused, those
    // before it have already been written to settings, so the caller must pass a copy and discard
    // it on an exception.
    for (const auto& [name, value] : changes) {
        if (name == "enabled") {
            if (!value.is_bool()) {
                throw std::invalid_argument("enabled must be true or false");
            }
            // Kept apart from the settings because the injector has a separate call for it; it
            // stays empty when the body does not mention it.
            enabled = value.get_bool();
        } else if (name == "failureRate") {
            settings.failureRate = numberMember(value, "failureRate");
        } else if (name == "dropRate") {
            settings.dropRate = numberMember(value, "dropRate");
        } else if (name == "status") {
            settings.status = wholeMember(value, "status");
        } else if (name == "retryAfterSeconds") {
            // Null removes the value. This is the one member for which null is accepted.
            settings.retryAfterSeconds =
                value.is_null() ? std::nullopt : std::optional(wholeMember(value, "retryAfterSeconds"));
        } else if (name == "latency") {
            // Text may describe a range; a plain number is a fixed delay in milliseconds, so 250
            // becomes the range from 250 to 250.
            if (value.is_string()) {
                settings.latency = parseLatency(value.get_string(), "latency");
            } else {
                const auto delay = std::chrono::milliseconds(wholeMember(value, "latency"));
                settings.latency = LatencyRange{delay, delay};
            }
        } else {
            // Refused, not ignored, so a misspelled member does not look like a change that was
            // made.
            throw std::invalid_argument("unknown member '" + std::string(name) +
                                        "'; expected enabled, failureRate, dropRate, status, retryAfterSeconds or "
                                        "latency");
        }
    }
}

} // namespace

// options has been moved from by the time the budget is set up, so the budget reads m_options.
// Members are initialized in the order of their declaration, so m_options must stay declared
// before m_listBudget.
Inspector::Inspector(PreferenceStore& store, const SettingsCatalog& catalog, InspectorOptions options)
    : m_store(store), m_catalog(catalog), m_options(std::move(options)), m_listBudget(m_options.listBudgetBytes) {
    // The handlers use the journal without checking it again. The fault injector, in contrast, may
    // be absent, and route() tests for it.
    if (!m_options.journal) {
        throw std::invalid_argument("the inspector needs a request journal");
    }
    // With no room for entries, a list would come back empty yet claim that more follow, and a
    // reader would never get any further.
    if (m_options.pageEntries == 0 || m_options.pageBytes == 0) {
        throw std::invalid_argument("an answer of the inspector must have room for an entry");
    }
}

// The address is checked before routing, so a refused request neither reads nor changes anything.
// Whoever receives the answer must keep heldMemory as long as the response, because it stands for
// the memory that the body takes.
InspectorAnswer Inspector::handle(const Request& request, const boost::urls::url_view& target,
                                  const std::vector<std::string>& segments) const {
    InspectorAnswer answer;
    answer.response = isAddressedToUs(request, m_options.hostNames)
                          ? route(request, target, segments, answer.heldMemory)
                          : errorAnswer(request, http::status::forbidden,
                                        "the inspector answers only requests addressed to an IP address, "
                                        "localhost or the name the emulator listens on");
    // Done here, after either branch, so that errors and redirects carry the headers as well.
    withPageHeaders(answer.response);
    return answer;
}

// Expects at least one segment, the inspector's own prefix. "/_inspector" has one, "/_inspector/"
// has two with the second empty, and "/_inspector/api/requests" has three. A known path with the
// wrong method gets an answer listing the allowed ones; an unknown path gets a 404.
Response Inspector::route(const Request& request, const boost::urls::url_view& target,
                          const std::vector<std::string>& segments, std::shared_ptr<const void>& heldMemory) const {
    const http::verb method = request.method();
    if (segments.size() == 1) {
        // Relative links in the page need the final slash.
        return redirect(request, "/_inspector/");
    }
    if (segments.size() == 2) {
        if (method != http::verb::get) {
            return methodNotAllowed(request, "GET");
        }
        return asset(request, segments[1].empty() ? "index.html" : segments[1]);
    }
    if (segments[1] != "api") {
        return errorAnswer(request, http::status::not_found, "no such inspector resource");
    }

    const std::string_view resource = segments.size() >= 3 ? std::string_view(segments[2]) : std::string_view();
    if (resource == "requests" && segments.size() == 3) {
        if (method == http::verb::get) {
            return listRequests(request, target, heldMemory);
        }
        if (method == http::verb::delete_) {
            m_options.journal->forget();
            return noContent(request);
        }
        return methodNotAllowed(request, "GET, DELETE");
    }
    if (resource == "preferences" && segments.size() == 3) {
        if (method == http::verb::get) {
            return showPreferences(request);
        }
        if (method == http::verb::delete_) {
            return jsonAnswer(request, http::status::ok, json::object{{"removed", m_store.clear()}});
        }
        return methodNotAllowed(request, "GET, DELETE");
    }
    // The two further segments select one user's preferences, and only deleting is offered at this
    // depth.
    if (resource == "preferences" && segments.size() == 5) {
        if (method != http::verb::delete_) {
            return methodNotAllowed(request, "DELETE");
        }
        return jsonAnswer(request, http::status::ok,
                          json::object{{"removed", m_store.eraseUser(segments[3], segments[4])}});
    }
    // Without a fault injector this path falls through to the 404, so showFaults() and
    // changeFaults() can use the pointer unchecked.
    if (resource == "faults" && segments.size() == 3 && m_options.faults) {
        if (method == http::verb::get) {
            return showFaults(request);
        }
        if (method == http::verb::put) {
            return changeFaults(request);
        }
        return methodNotAllowed(request, "GET, PUT");
    }
    return errorAnswer(request, http::status::not_found, "no such inspector resource");
}

Response Inspector::listRequests(const Request& request, const boost::urls::url_view& target,
                                 std::shared_ptr<const void>& heldMemory) const {
    RequestFilter filter;
    try {
        // Each parameter is assigned as it comes, so of a repeated one the last counts.
        for (const auto param : target.params()) {
            const std::string& name = param.key;
            const std::string& value = param.value;
            if (name == "after") {
                filter.after = parseWholeNumber(value, 0, std::numeric_limits<std::uint64_t>::max(), "after");
            } else if (name == "scope") {
                filter.scope = value;
            } else if (name == "user") {
                filter.user = value;
            } else if (name == "status") {
                readStatusFilter(value, filter);
            } else {
                // Ignoring a mistyped name would return an unfiltered list that looks like a
                // filtered one.
                throw std::invalid_argument("unknown parameter '" + name + "'; expected after, scope, user or status");
            }
        }
    } catch (const std::invalid_argument& e) {
        return errorAnswer(request, http::status::bad_request, e.what());
    }

    // Oldest first from after=, so that a reader continues where an answer
    // stopped; each answer lists its own entries newest first. Entries are
    // written one at a time, so building an answer holds no more than it.
    const auto found = m_options.journal->newestFirst(filter);
    std::vector<std::string> written;
    std::size_t writtenBytes = 0;
    // The journal returns the newest first, so walking backwards starts at the oldest match.
    auto next = found.rbegin();
    for (; next != found.rend() && written.size() < m_options.pageEntries; ++next) {
        std::string entry = json::serialize(entryJson(**next));
        // The first entry is taken whatever its size; otherwise one larger than pageBytes would
        // block a reader for good. With pageBytes at 1000 and entries of 600 and 500 bytes, the
        // second would make 601 + 500 = 1101 and is left for the next answer.
        if (!written.empty() && writtenBytes + entry.size() > m_options.pageBytes) {
            break;
        }
        // The extra byte is for the comma that follows each entry.
        writtenBytes += entry.size() + 1;
        written.push_back(std::move(entry));
    }
    // "more" is true exactly when the loop stopped before the last match, whether by count or by
    // size.
    std::string body = R"({"capacity":)" + std::to_string(m_options.journal->capacity()) + R"(,"recorded":)" +
                       std::to_string(m_options.journal->recorded()) + R"(,"more":)" +
                       (next != found.rend() ? "true" : "false") + R"(,"requests":[)";
    body.reserve(body.size() + writtenBytes + 2);
    std::reverse(written.begin(), written.end()); // newest first
    for (const std::string& entry : written) {
        body += entry;
        body += ',';
    }
    // Removes the comma after the last entry. In an empty list the last character is the opening
    // bracket, which has to stay.
    if (!written.empty()) {
        body.pop_back();
    }
    body += "]}";

    // Claimed once the exact size is known. The reservation passes to the caller through
    // heldMemory, so it goes on counting against the budget after this method returns; when there
    // is no room the finished body is dropped and the client is told to retry.
    heldMemory = m_listBudget.reserve(body.size());
    if (!heldMemory) {
        return busyAnswer(request, "the inspector is busy sending other lists of requests; try again shortly");
    }
    return makeJsonResponse(http::status::ok, std::move(body), request.version(), request.keep_alive());
}

Response Inspector::showPreferences(const Request& request) const {
    // One snapshot serves the whole answer, so the list of scopes and the users under them come
    // from the same state of the store.
    const PreferenceStore::Scopes stored = m_store.snapshot();
    // Joins the scopes the catalog declares settings for with those that have stored values.
    // Declared A and C with stored B and C give A, B, C.
    std::vector<std::string> scopes = m_catalog.scopesWithOwnSettings();
    for (const auto& [scope, users] : stored) {
        scopes.push_back(scope);
    }
    std::sort(scopes.begin(), scopes.end());
    // unique removes only neighbouring duplicates, so it depends on the sort before it.
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());

    json::array scopesJson;
    for (const std::string& scope : scopes) {
        const SettingsCatalog::Defaults declared = m_catalog.declaredFor(scope);
        json::array usersJson;
        // A scope known only from the catalog is still listed, with an empty array of users.
        if (const auto it = stored.find(scope); it != stored.end()) {
            for (const auto& [user, preferences] : it->second) {
                usersJson.push_back(json::object{{"user", user}, {"settings", mergedSettings(preferences, declared)}});
            }
        }
        scopesJson.push_back(
            json::object{{"scope", scope}, {"declared", defaultsJson(declared)}, {"users", std::move(usersJson)}});
    }
    return jsonAnswer(request, http::status::ok,
                      json::object{{"settings", defaultsJson(m_catalog.global())}, {"scopes", std::move(scopesJson)}});
}

// Also the answer to a successful PUT. Needs a fault injector, which route() has checked.
Response Inspector::showFaults(const Request& request) const {
    const FaultSettings settings = m_options.faults->settings();
    return jsonAnswer(
        request, http::status::ok,
        json::object{{"enabled", m_options.faults->enabled()},
                     {"failureRate", settings.failureRate},
                     {"dropRate", settings.dropRate},
                     {"status", settings.status},
                     {"retryAfterSeconds",
                      settings.retryAfterSeconds ? json::value(*settings.retryAfterSeconds) : json::value(nullptr)},
                     {"latency", latencyText(settings.latency)},
                     {"seed", m_options.faults->seed()},
                     {"description", describe(settings)}});
}

// A PUT here is a partial update: the body's members are laid over the settings in force, and the
// result is validated as a whole before it takes effect.
Response Inspector::changeFaults(const Request& request) const {
    boost::system::error_code parseError;
    const json::value body = json::parse(request.body(), parseError);
    if (parseError || !body.is_object()) {
        return errorAnswer(request, http::status::bad_request, "the body must be a JSON object");
    }
    // Works on a copy, so a refused member leaves the injector as it was.
    FaultSettings settings = m_options.faults->settings();
    std::optional<bool> enabled;
    try {
        applyFaultChanges(body.get_object(), settings, enabled);
        m_options.faults->setSettings(settings); // checks them all together first
    } catch (const std::invalid_argument& e) {
        return errorAnswer(request, http::status::bad_request, e.what());
    }
    // Comes after setSettings(), so a body that turns faults on but also holds an invalid rate
    // changes nothing.
    if (enabled) {
        m_options.faults->setEnabled(*enabled);
    }
    return showFaults(request);
}

} // namespace BrisvaneEmulator
