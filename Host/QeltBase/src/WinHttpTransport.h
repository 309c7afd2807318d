#pragma once

#include "Transport.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

namespace Qelt::detail {

class TrustAnchors;

// Transfers over WinHTTP's synchronous API. One session is shared by all
// threads; WinHTTP keeps the session's connections open and reuses them, and
// a connect handle per (host, port, scheme) is kept for the transfers that
// follow. Every transfer opens a request handle of its own, so no lock is held
// while data moves; a Transfer (in the source) carries one out, phase by phase.
//
// Windows' handle type HINTERNET is a pointer to void, which is how it
// appears here, so that this header needs no windows.h.
class WinHttpTransport final : public Transport {
public:
    explicit WinHttpTransport(TransportConfig config);
    WinHttpTransport(const WinHttpTransport&) = delete;
    WinHttpTransport& operator=(const WinHttpTransport&) = delete;
    WinHttpTransport(WinHttpTransport&&) = delete;
    WinHttpTransport& operator=(WinHttpTransport&&) = delete;
    ~WinHttpTransport() override;

    TransferResult perform(const HTTPRequest& request, const TransferSettings& settings) override;

    struct InternetCloser {
        void operator()(void* handle) const noexcept;
    };
    using InternetHandle = std::unique_ptr<void, InternetCloser>;

private:
    class Transfer;

    // Host, port, https, and whether it goes direct (bypassing any proxy).
    using ConnectKey = std::tuple<std::wstring, std::uint16_t, bool, bool>;

    // A session with the client's fixed settings and this proxy access.
    static InternetHandle openSession(unsigned long access, const std::wstring& proxyName, std::size_t maxConnections,
                                      bool allowHttp2);

    // Null when none could be opened, with WinHTTP's error code in error.
    std::shared_ptr<void> connectHandle(const ConnectKey& key, unsigned long& error);

    const TransportConfig m_config;
    // Set when the client names a CA bundle; holds why it could not be loaded
    // when that is so.
    std::unique_ptr<TrustAnchors> m_anchors;
    std::string m_anchorsFailure;
    InternetHandle m_session;
    // Never through a proxy: for loopback and bypassed hosts, when m_session
    // may use one.
    InternetHandle m_directSession;
    std::mutex m_connectMutex;
    // Closed before the session they were opened from.
    std::map<ConnectKey, std::shared_ptr<void>> m_connects;
};

} // namespace Qelt::detail
