/// @file
/// W3C trace context values and request IDs, made without a tracer.
#pragma once

#include <Qelt/QeltBaseExport.h>

#include <string>
#include <string_view>

namespace Qelt {

/// Whether the text is a `traceparent` value as W3C Trace Context defines it:
/// version 00 as `00-<32 hex trace-id>-<16 hex parent-id>-<2 hex flags>`, in
/// lower case, neither ID all zeros; a later version (not `ff`) with at least
/// those fields, and anything beyond them after a `-`.
QELTBASE_API bool isValidTraceparent(std::string_view text);

/// A `traceparent` that starts a new trace: random trace and parent IDs,
/// version 00, and the sampled flag as given.
QELTBASE_API std::string newTraceparent(bool sampled = true);

/// A `traceparent` for a call made on behalf of an incoming request whose
/// `traceparent` is given: the same trace ID and flags, and a new parent ID.
/// When the incoming value is not valid (isValidTraceparent()), or empty, a
/// new sampled trace, as W3C Trace Context asks.
QELTBASE_API std::string childTraceparent(std::string_view incoming);

/// A random ID for one request, as HTTPClientOptions::sendRequestId() sends
/// it: a version 4 UUID in lower case, such as
/// `0b6c2f9e-43a1-4c1d-9f5e-8a2b7c3d4e5f`.
QELTBASE_API std::string newRequestId();

} // namespace Qelt
