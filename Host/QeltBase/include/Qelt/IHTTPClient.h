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
///
/// What the client library relies on, for an implementation of the host's
/// own:
/// - **Threads.** Copies of a client share one HTTP client and their
///   operations take no lock, so queueRequest is called on one object from
///   several threads at once, each with a request of its own. It must be safe
///   for that.
/// - **Delivery.** Each operation's callback writes the response into a
///   variable of the calling operation, without a lock. The callback must
///   therefore be called before queueRequest returns, and never after it:
///   by then that variable is gone. If another thread calls it, that call must
///   have finished before queueRequest returns, and that thread's writes be
///   visible to the caller (as joining it, or waiting on a future or under a
///   mutex, makes them). A request that is never delivered is taken for a
///   failure without an answer (status 0, no text); of several deliveries the
///   last counts. The library's callback only copies the response (which
///   copies no text) and does not throw.
/// - **Lifetimes.** The request lives only for the call of queueRequest, and
///   the response handed to the callback need live only for the callback's
///   call. An implementation that keeps a request longer keeps a copy without
///   its callback (setCallback({})), since the callback points into the
///   caller.
/// - **Failures.** Report one without an answer as status 0 with a readable
///   description as the body (HTTPResponse::transportFailure): it reaches the
///   application as RequestFailed "Code: 0 Message: <description>", so the
///   description must not hold credentials. The client library catches
///   nothing: whatever queueRequest throws leaves the operation as it is.
/// - **Ownership.** The client library holds the HTTP client through a
///   std::shared_ptr, shared by the copies of a client; whichever lets go last
///   destroys it, on its own thread, once no operation of theirs runs.
/// - whenAllRequests is not called by the client library.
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
