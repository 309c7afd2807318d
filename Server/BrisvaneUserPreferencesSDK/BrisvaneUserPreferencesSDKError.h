/// @file
/// The outcome of an operation of the client: Error and its codes.
#pragma once

#include "BrisvaneUserPreferencesSDKExport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Qelt {
class HTTPResponse;
} // namespace Qelt

namespace Qelt::BrisvaneUserPreferencesSDK {

/// What an operation's outcome was. Value 1 is reserved: nothing produces it.
enum class ErrorCode : std::int32_t {
    Ok = 0,            ///< The operation succeeded.
    InvalidJson = 2,   ///< A response body that had to be JSON is not.
    MissingData = 3,   ///< A response lacks what the operation needs.
    RequestFailed = 4, ///< No answer (status 0), or a status the operation does not accept.
    Unknown = 5,       ///< Made only by Error::createUnknown().
};

/// The outcome of an operation: a code and a message, fixed once made.
///
/// Success is an Error too, with ErrorCode::Ok and an empty message; test it
/// with isOk(). A message never holds the host's credentials.
class BRISVANEUSERPREFERENCESSDK_API Error {
public:
    const ErrorCode code;      ///< What the outcome was.
    const std::string message; ///< Empty for Ok; otherwise readable, such as "Code: 404".

    /// Copies the code and the message.
    Error(const Error& other);
    /// Copies: the source keeps its code and message.
    Error(Error&& other); // NOLINT(performance-noexcept-move-constructor): copying may throw
    Error& operator=(const Error&) = delete;
    Error& operator=(Error&&) = delete;
    ~Error();

    /// An outcome with the given code and message.
    static Error create(ErrorCode code, const std::string& message);
    /// An outcome for an HTTP answer: the message is "Code: <status>",
    /// followed by " Message: <body>" when the response's body is not empty.
    static Error create(ErrorCode code, const Qelt::HTTPResponse& response);
    /// Success: ErrorCode::Ok and an empty message.
    static Error createOk();
    /// ErrorCode::Unknown with an empty message.
    static Error createUnknown();

    /// Whether the code is ErrorCode::Ok.
    bool isOk() const;

private:
    Error(ErrorCode code, const std::string& message);
};

/// The HTTP status that an outcome's message records, as the number at the
/// front of the "Code: <status>" text that Error::create(ErrorCode, const
/// Qelt::HTTPResponse&) writes.
///
/// Only that fixed front is read, and strictly: "Code: ", the status in
/// decimal digits as that factory writes it (no sign, no leading zero), then
/// the end of the message or " Message: " and the body. The status is 0 (no
/// answer came) or three digits, 100 to 999; any other text gives nothing, so
/// a body that holds "Code: " of its own cannot pass for a status. The code is
/// not looked at: the message alone tells.
///
/// What the operations' outcomes give:
/// - RequestFailed: always a status. 0 for a failure without an answer
///   (refused connection, timeout, TLS failure, a request refused before it
///   was sent, a moved-from client); otherwise the status the operation does
///   not accept, 404 for an unset key among them.
/// - InvalidJson, and MissingData for a body with neither list, from
///   getAllSettings(): the status of the answer it could not read (200 or
///   400).
/// - MissingData for an answer without a value ("value field missing in
///   response json", getPreference()) and for a listing without one usable
///   entry ("No results found in response json", getAllSettings()): nothing.
/// - Ok and Unknown, whose messages are empty: nothing.
BRISVANEUSERPREFERENCESSDK_API std::optional<int> httpStatus(const Error& error) noexcept;

/// Whether the outcome is RequestFailed with status 404: what getPreference()
/// and clearPreference() return for an unset key (the service answers 404 for
/// any resource it does not hold).
BRISVANEUSERPREFERENCESSDK_API bool isNotFound(const Error& error) noexcept;

} // namespace Qelt::BrisvaneUserPreferencesSDK
