/// @file
/// The host's HTTP client over the platform's transfer library.
#pragma once

#include <Qelt/HTTPClientOptions.h>
#include <Qelt/IHTTPClient.h>
#include <Qelt/QeltBaseExport.h>

#include <memory>
#include <vector>

namespace Qelt {

/// An HTTP client over the platform's transfer library: libcurl, or WinHTTP on
/// Windows.
///
/// queueRequest() performs the transfer (and any further attempts its retry
/// policy allows, with their waits) on the calling thread and calls the
/// request's callback once, with the last attempt's response, before it
/// returns. Any number of threads may call it at once: each transfer uses a
/// connection of its own from an internal pool of at most
/// HTTPClientOptions::maxConnections() (a thread gets back the one it used
/// last when it is free), and no lock is held during a transfer. What a
/// RequestScope on the calling thread sets applies to its requests.
/// Redirects are not followed. Failures are responses with status 0 (see
/// HTTPResponse); only lack of memory, and what the token provider throws,
/// propagates.
class QELTBASE_API HTTPClient final : public IHTTPClient {
public:
    /// With keepAlive, connections stay open and are reused by later requests
    /// to the same host; without it, each request opens and closes its own.
    /// @throws std::invalid_argument for options the client refuses (each
    ///         option says which), naming the option but never its value;
    ///         std::runtime_error when the transfer library cannot start.
    explicit HTTPClient(bool keepAlive, const HTTPClientOptions& options = {});
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    /// Performs the request and delivers its response to its callback.
    void queueRequest(const HTTPRequest& request) override;
    /// Runs the requests one after another, whatever the execution type.
    void whenAllRequests(const std::vector<HTTPRequest>& requests, BatchCallback callback,
                         HTTPRequest::ExecutionType executionType) override;
    ~HTTPClient() override;

    /// Cancels every request of this client that is in flight, waiting for
    /// a connection or waiting between attempts, from any thread, for a
    /// server that is stopping: each ends promptly with status 0 and
    /// RequestFailure::Cancelled. Requests made after the call are not
    /// cancelled by it.
    void cancelAll() noexcept;

    /// The options the client was built with.
    const HTTPClientOptions& options() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Qelt
