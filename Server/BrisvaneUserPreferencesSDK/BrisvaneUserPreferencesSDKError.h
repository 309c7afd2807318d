#pragma once

#include <cstdint>
#include <string>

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

// What an operation's outcome was. Value 1 is reserved: nothing produces it.
enum class ErrorCode : std::int32_t {
    Ok = 0,
    // A response body that had to be JSON is not.
    InvalidJson = 2,
    // A response lacks what the operation needs.
    MissingData = 3,
    // The request did not succeed, or answered with a status the operation
    // does not accept.
    RequestFailed = 4,
    // Made only by Error::createUnknown.
    Unknown = 5,
};

// The outcome of an operation: a code and a message, fixed once made. Success
// is an Error too, with ErrorCode::Ok and an empty message; test it with isOk().
class BRISVANEUSERPREFERENCESSDK_API Error {
public:
    const ErrorCode code;
    const std::string message;

    Error(const Error& other);
    // Copies: the source keeps its code and message.
    Error(Error&& other); // NOLINT(performance-noexcept-move-constructor): copying may throw
    Error& operator=(const Error&) = delete;
    Error& operator=(Error&&) = delete;
    ~Error();

    static Error create(ErrorCode code, const std::string& message);
    // The message is "Code: <status>", followed by " Message: <body>" when the
    // response's body is not empty.
    static Error create(ErrorCode code, const Qelt::HTTPResponse& response);
    static Error createOk();
    static Error createUnknown();

    bool isOk() const;

private:
    Error(ErrorCode code, const std::string& message);
};

} // namespace Qelt::BrisvaneUserPreferencesSDK
