#pragma once

#include "Transport.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace Qelt::detail {

// Transfers over libcurl. Each transfer takes an easy handle from a pool under
// a short lock and gives it back afterwards, so no lock is held while data
// moves. A handle is configured for the client once, when it is made, and each
// transfer sets only what differs between requests. A handle keeps its
// connections open between transfers, and the most recently returned handle is
// handed out first, so sequential requests reuse one connection. DNS results
// and TLS sessions are shared by all handles.
class CurlTransport final : public Transport {
public:
    explicit CurlTransport(TransportConfig config);
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;
    CurlTransport(CurlTransport&&) = delete;
    CurlTransport& operator=(CurlTransport&&) = delete;
    ~CurlTransport() override;

    TransferResult perform(const HTTPRequest& request, const TransferSettings& settings) override;

private:
    struct ShareDeleter {
        void operator()(CURLSH* share) const noexcept;
    };
    using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

    class PooledHandle;
    class Lease;

    std::unique_ptr<PooledHandle> acquire();
    void release(std::unique_ptr<PooledHandle> handle) noexcept;

    static void lockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
    static void unlockShare(CURL* handle, curl_lock_data data, void* self);

    const TransportConfig m_config;
    // Declared in this order so that pooled handles go first, then the share
    // they are attached to, then the locks the share calls.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_shareLocks;
    ShareHandle m_share;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<PooledHandle>> m_idle;
};

} // namespace Qelt::detail
