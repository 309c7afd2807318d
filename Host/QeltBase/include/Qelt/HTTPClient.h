#pragma once

#include <Qelt/IHTTPClient.h>
#include <Qelt/QeltBaseExport.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qelt {

struct QELTBASE_API HTTPClientOptions {
    // Gives the bearer token sent with requests of AuthType::HostCredentials;
    // no token (or an empty one) sends no credentials. Called once per request,
    // possibly from several threads at once.
    using TokenProvider = std::function<std::optional<std::string>()>;

    // Longest wait for a connection to be set up. Must be positive: the
    // client refuses zero or less (std::invalid_argument), which would
    // otherwise mean the transfer library's own default or no limit.
    std::chrono::milliseconds connectTimeout{10'000};
    // Default total time of one request; a request's timeoutMs overrides it
    // (its 0 means this default). Must be positive: the client refuses zero
    // or less (std::invalid_argument), which would wait without limit.
    std::chrono::milliseconds totalTimeout{30'000};
    // A larger response body is cut off and reported as a transport failure.
    // Reading a body into JSON can take some 25 times its size (each value of
    // an array such as [1,1,...] takes 24 bytes while parsed and 24 in the
    // document), so the default keeps a hostile answer near 200 MB; a listing
    // of 100,000 settings takes about 7 MB.
    std::size_t maxResponseBytes = std::size_t{8} * 1024 * 1024;
    // PEM file of trusted CAs; empty uses the system's store. TLS peer and
    // host verification are always on.
    std::string caBundlePath;
    // Credentials go only to https URLs and to http URLs whose host is this
    // machine's loopback (localhost, 127.0.0.0/8, [::1]); a request with
    // credentials to any other URL fails with status 0 before anything is
    // sent. Requests to a loopback host never go through a proxy.
    TokenProvider tokenProvider;
    // Lets credentials go over plain http to any host. Anyone on the network
    // path (and any proxy that the environment or the system sets) can then
    // read the token and use it: only for a network the host trusts whole.
    bool allowCredentialsOverPlainHttp = false;
    // Sent as the User-Agent header unless a request sets its own; empty sends
    // none. The client refuses one with CR, LF or NUL (std::invalid_argument).
    std::string userAgent = "QeltHTTPClient/1.0";
};

// An HTTP client over the platform's transfer library. queueRequest performs
// the transfer on the calling thread and calls the request's callback before it
// returns. Any number of threads may call it at once: each transfer uses a
// connection of its own from an internal pool (a thread gets back the one it
// used last when it is free), and no lock is held during a transfer. Redirects
// are not followed.
class QELTBASE_API HTTPClient final : public IHTTPClient {
public:
    // With keepAlive, connections stay open and are reused by later requests
    // to the same host; without it, each request opens and closes its own.
    explicit HTTPClient(bool keepAlive, HTTPClientOptions options = {});
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    void queueRequest(const HTTPRequest& request) override;
    // Runs the requests one after another, whatever the execution type.
    void whenAllRequests(const std::vector<HTTPRequest>& requests, BatchCallback callback,
                         HTTPRequest::ExecutionType executionType) override;
    ~HTTPClient() override;

    const HTTPClientOptions& options() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Qelt
