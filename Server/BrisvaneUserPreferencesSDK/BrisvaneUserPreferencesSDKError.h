/// @file
/// The outcome of an operation of the client: Error and its codes.
#pragma once

#include <cstdint>
#include <string>

/// Marks what the client library exports: dllexport while it is built and
/// dllimport for an application on Windows, default visibility elsewhere.
#if defined(_WIN32)
#if defined(BRISVANEUSERPREFERENCESSDK_BUILDING)
#define BRISVANEUSERPREFERENCESSDK_API __declspec(dllexport)
#else
#define BRISVANEUSERPREFERENCESSDK_API __declspec(dllimport)
#endif
#else
#define BRISVANEUSERPREFERENCESSDK_API __attribute__((visibility("default")))
#endif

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

} // namespace Qelt::BrisvaneUserPreferencesSDK
