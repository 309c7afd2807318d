#pragma once

#include "FaultInjector.h"
#include "Inspector.h"
#include "MemoryBudget.h"
#include "Messages.h"
#include "PreferenceStore.h"
#include "RequestJournal.h"
#include "SettingsCatalog.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace BrisvaneEmulator {

// Compares two texts in a time that does not depend on where they differ, so
// response times tell nothing about a secret.
bool constantTimeEquals(std::string_view presented, std::string_view expected);

struct RouterOptions {
    // When set, every request must carry "Authorization: Bearer <token>".
    std::optional<std::string> token;
    std::size_t maxBodyBytes = std::size_t{1024} * 1024;
    // Consulted for every request to a service resource that passes the
    // token check; none: no faults at all.
    std::shared_ptr<FaultInjector> faults;
    // Called for PUT /_emulator/shutdown, which asks for a clean stop (a test
    // fixture's way to stop the emulator on every platform); none: that path
    // is not served.
    std::function<void()> onShutdown;
    // When set, requests to any path but the inspector's (which checks for
    // itself) must be addressed to an IP literal, "localhost" or one of these
    // names, or are refused with 403. Set when listening on a loopback
    // address, which only this machine reaches: another name then means a
    // browser that was made to resolve some site's name to us. Left unset on
    // other addresses, where clients (in containers, say) use any name.
    std::optional<std::vector<std::string>> hostNames;
    // Serves /_inspector/...; none: those paths are not served.
    std::shared_ptr<const Inspector> inspector;
    // What the service's reads (a value, a listing) waiting to be sent may
    // hold together, however many clients ask and read slowly; beyond it a
    // read is answered 503 with Retry-After. A read larger than all of it is
    // sent when nothing else is held, one at a time.
    std::size_t answerBudgetBytes = std::size_t{64} * 1024 * 1024;
};

// One request's outcome as a connection carries it out: after fault.delay,
// the response is sent, or for a dropped request the connection is closed
// without any answer.
struct Answer {
    Response response;
    Fault fault;
    // The service resource the request named, when it named one.
    std::optional<ServiceResource> resource;
    // A listing that fills in declared defaults for unset settings, which the
    // service answers 400 as its normal answer.
    bool defaultsIncluded = false;
    // False for the inspector's own requests, which its page would otherwise
    // fill the request history with.
    bool recorded = true;
    // Held against a budget shared by all connections for as long as the
    // response waits to be sent; dropped with it.
    std::shared_ptr<const void> heldMemory;
};

// Turns one request into one response; knows nothing about connections.
// Path segments are percent-decoded one by one and used only as map keys, so
// an encoded slash or dot stays part of its own segment.
class Router {
public:
    Router(PreferenceStore& store, const SettingsCatalog& catalog, RouterOptions options)
        : m_store(store), m_catalog(catalog), m_options(std::move(options)),
          m_answerBudget(m_options.answerBudgetBytes) {}

    // Never throws: a failure inside becomes 500 with a JSON error body.
    // Faults are decided before the request is handled, so a failed or
    // dropped request changes nothing that is stored.
    Answer answer(const Request& request) const noexcept;
    // The response as answer() gives it with faults left out.
    Response handle(const Request& request) const noexcept;

private:
    Answer route(const Request& request, FaultInjector* faults) const;
    // What is refused whatever the resource: a request addressed by another
    // name, without credentials, or with too large a body.
    std::optional<Answer> refusal(const Request& request, bool forInspector) const;
    // The emulator's own stop, asked over HTTP.
    Answer shutdown(const Request& request) const;
    // Decides the request's fault into answer; true when that is the whole
    // answer (an injected failure, a drop, or a fault header it cannot read).
    bool injectFault(const Request& request, FaultInjector& faults, Answer& answer) const;
    // Serves a service request into answer, a read held against the answer
    // budget, or 503 when the budget is spent.
    void serveWithinBudget(const Request& request, const std::vector<std::string>& segments, Answer& answer) const;
    Response serve(const Request& request, const std::vector<std::string>& segments) const;
    // Bearer credentials anywhere; for the inspector, also a browser's Basic
    // credentials with the token as the password.
    bool authorised(const Request& request, bool forInspector) const;

    PreferenceStore& m_store;
    const SettingsCatalog& m_catalog;
    RouterOptions m_options;
    MemoryBudget m_answerBudget;
};

} // namespace BrisvaneEmulator
