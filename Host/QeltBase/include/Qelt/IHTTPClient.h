/// @file
/// The interface through which the client library sends its requests.
#pragma once

#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>
#include <Qelt/QeltBaseExport.h>

#include <functional>
#include <vector>

namespace Qelt {

/// Runs HTTP requests. Implementations deliver each request's response to its
/// callback exactly once, before queueRequest returns.
class QELTBASE_API IHTTPClient {
public:
    /// Receives a batch's responses, in the order of its requests.
    using BatchCallback = std::function<void(const std::vector<HTTPResponse>&)>;

    IHTTPClient() = default;
    IHTTPClient(const IHTTPClient&) = delete;
    IHTTPClient& operator=(const IHTTPClient&) = delete;

    /// Runs the request and calls its callback with the response.
    virtual void queueRequest(const HTTPRequest& request) = 0;
    /// Runs every request, then calls the callback with their responses in the
    /// order of the requests. Each request's own callback is called as well.
    virtual void whenAllRequests(const std::vector<HTTPRequest>& requests, BatchCallback callback,
                                 HTTPRequest::ExecutionType executionType) = 0;
    virtual ~IHTTPClient();
};

} // namespace Qelt
