#pragma once

#include "FaultInjector.h"
#include "MemoryBudget.h"
#include "Messages.h"
#include "PreferenceStore.h"
#include "RequestJournal.h"
#include "SettingsCatalog.h"

#include <boost/url/url_view.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace BrisvaneEmulator {

struct InspectorOptions {
    // Where the server records the requests it answers; required.
    std::shared_ptr<RequestJournal> journal;
    // A list of recorded requests is cut into answers of at most this many
    // entries and about this many bytes; the rest follow with after=.
    std::size_t pageEntries = 1000;
    std::size_t pageBytes = std::size_t{256} * 1024;
    // What the lists of recorded requests waiting to be sent may hold
    // together, whatever the number of readers; beyond it a list is answered
    // 503 until some have gone out.
    std::size_t listBudgetBytes = std::size_t{16} * 1024 * 1024;
    // None: the page shows no fault injection and cannot change it.
    std::shared_ptr<FaultInjector> faults;
    // Host names a request may be addressed to besides IP literals and
    // "localhost" (the name the emulator listens on, when it was given one).
    std::vector<std::string> hostNames;
};

struct InspectorAnswer {
    Response response;
    // Held from the shared budget until the response has gone out.
    std::shared_ptr<const void> heldMemory;
};

// The inspector: a page under /_inspector/ showing the requests the emulator
// answered and the preferences it holds, and the JSON API the page reads.
// The router passes it every request whose first path segment is
// "_inspector", once the token has been checked.
//
// A page in a browser is open to other sites' pages in the same browser, so:
// requests addressed by any other host name are refused (a site that points
// its own name at 127.0.0.1 gets no answer with our data), changes take PUT
// or DELETE (which another site's page cannot send without our consent, and
// none is given), and every answer forbids framing and any script or style
// not served from here.
class Inspector {
public:
    static constexpr std::string_view pathSegment = "_inspector";
    // Browsers ask for credentials in this realm; the password is the token.
    static constexpr std::string_view realm = "brisvane-prefs-emulator inspector";

    Inspector(PreferenceStore& store, const SettingsCatalog& catalog, InspectorOptions options);

    // segments are target's path segments, decoded; the first is pathSegment.
    // Throws only for an internal failure.
    InspectorAnswer handle(const Request& request, const boost::urls::url_view& target,
                           const std::vector<std::string>& segments) const;

private:
    // heldMemory: what the response holds from the shared budget, if any.
    Response route(const Request& request, const boost::urls::url_view& target,
                   const std::vector<std::string>& segments, std::shared_ptr<const void>& heldMemory) const;
    Response listRequests(const Request& request, const boost::urls::url_view& target,
                          std::shared_ptr<const void>& heldMemory) const;
    Response showPreferences(const Request& request) const;
    Response showFaults(const Request& request) const;
    Response changeFaults(const Request& request) const;

    PreferenceStore& m_store;
    const SettingsCatalog& m_catalog;
    InspectorOptions m_options;
    MemoryBudget m_listBudget;
};

} // namespace BrisvaneEmulator
