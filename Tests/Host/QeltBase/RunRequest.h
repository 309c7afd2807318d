#pragma once

#include <Qelt/IHTTPClient.h>

#include <gtest/gtest.h>

namespace Qelt {

// Runs the request and checks that its callback was called exactly once.
inline HTTPResponse runRequest(IHTTPClient& client, HTTPRequest request) {
    int calls = 0;
    HTTPResponse delivered;
    request.setCallback([&](const HTTPResponse& response) {
        ++calls;
        delivered = response;
    });
    client.queueRequest(request);
    EXPECT_EQ(calls, 1) << "callback calls for " << request.getURL();
    return delivered;
}

} // namespace Qelt
