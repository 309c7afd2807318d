#pragma once

#include "Transport.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Qelt::detail {

// Transfers over libcurl. Each transfer takes an easy handle from the idle
// ones and gives it back afterwards, without a lock (IdleHandles). A handle is
// configured for the client once, when it is made, and each transfer sets only
// what differs between requests. A handle keeps its one connection open
// between transfers, and a thread usually gets back the handle it used last,
// so sequential requests reuse one connection. TLS sessions are shared by all
// handles; name lookups are not, since curl locks a shared DNS cache on every
// transfer, and a handle looks its host up once per connection only.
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

    // Handles not in use, each in a slot of its own cache line. A thread
    // looks first in the slot it was assigned, where it left its last handle,
    // then in the others; a handle for which no slot is free is closed.
    class IdleHandles {
    public:
        explicit IdleHandles(std::size_t slots);
        IdleHandles(const IdleHandles&) = delete;
        IdleHandles& operator=(const IdleHandles&) = delete;
        IdleHandles(IdleHandles&&) = delete;
        IdleHandles& operator=(IdleHandles&&) = delete;
        ~IdleHandles();

        // An idle handle, or null when there is none.
        std::unique_ptr<PooledHandle> take() noexcept;
        // Keeps the handle when a slot is free; hands it back otherwise.
        std::unique_ptr<PooledHandle> keep(std::unique_ptr<PooledHandle> handle) noexcept;

    private:
        // The slot the calling thread looks in first.
        std::size_t homeSlot() const noexcept;

        struct alignas(64) Slot {
            // Owns the handle it holds; the destructor closes what is left.
            std::atomic<PooledHandle*> handle{nullptr};
        };
        // Made once, at their count, and never resized: the atomics do not move.
        std::vector<Slot> m_slots;
    };

    std::unique_ptr<PooledHandle> acquire();
    void release(std::unique_ptr<PooledHandle> handle) noexcept;

    static void lockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
    static void unlockShare(CURL* handle, curl_lock_data data, void* self);

    const TransportConfig m_config;
    // Declared in this order so that pooled handles go first, then the share
    // they are attached to, then the locks the share calls.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_shareLocks;
    ShareHandle m_share;
    IdleHandles m_idle;
};

} // namespace Qelt::detail
