#pragma once

#include "HeaderFields.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace Qelt::detail {

// What both transports say of an answer whose framing cannot be trusted, so
// that a caller reads the same words on every platform.
inline constexpr std::string_view conflictingLengthWords = "The server's answer has conflicting Content-Length values";
inline constexpr std::string_view invalidLengthWords = "The server's answer has an invalid Content-Length value";
inline constexpr std::string_view headersTooLargeWords = "The server's answer headers are too large";
inline constexpr std::string_view headersCutOffWords =
    "The connection closed before the end of the server's answer headers";
inline constexpr std::string_view notHttpWords = "The server's response could not be read as HTTP";
inline constexpr std::string_view nulInHeaderWords = "The server's response could not be read as HTTP: a header holds "
                                                     "a NUL byte";
// Chunks whose framing does not parse: a size that is not hexadecimal, say.
inline constexpr std::string_view badChunkWords = "The server's answer body is not valid chunked encoding";
// A body cut off without a length to count it by (in chunks, for one).
inline constexpr std::string_view bodyCutOffWords = "The connection closed before the end of the server's answer body";
inline constexpr std::string_view connectionResetWords =
    "The connection to the server was reset or closed unexpectedly";
// What every timeout message begins with: libcurl's words for one, which
// callers and the docs quote.
inline constexpr std::string_view timeoutWords = "Timeout was reached";

// A request that a CancellationSource or HTTPClient::cancelAll() stopped.
inline constexpr std::string_view cancelledWords = "The request was cancelled";

// A transfer stopped at its total timeout.
inline std::string totalTimeoutMessage(std::chrono::milliseconds total) {
    return std::string(timeoutWords) + ": the transfer took longer than " + std::to_string(total.count()) + " ms";
}

inline std::string bodyTooLargeMessage(std::size_t limit) {
    return "Response body exceeds the limit of " + std::to_string(limit) + " bytes";
}

// A compressed body that decodes to more than the limit: a compression bomb,
// or a listing too large for the limit.
inline std::string decodedBodyTooLargeMessage(std::size_t limit) {
    return bodyTooLargeMessage(limit) + " once decompressed";
}

// Whether a Content-Encoding value names a coding at all ("identity" is
// none).
inline bool namesContentCoding(std::string_view value) {
    const std::string_view coding = trim(value);
    return !coding.empty() && !equalsIgnoringCase(coding, "identity");
}

// A compressed body that does not decode: not gzip, or cut off.
inline constexpr std::string_view badCodingWords = "The server's answer body could not be decompressed";

// A body that ended before the length its Content-Length announced.
inline std::string bodyCutShortMessage(std::uint64_t received, std::uint64_t announced) {
    return "The connection closed after " + std::to_string(received) + " of the " + std::to_string(announced) +
           " body bytes the server announced";
}

// The most an answer's header section may take (status line included): more
// is refused rather than read without end.
inline constexpr std::size_t maxResponseHeaderBytes = std::size_t{256} * 1024;

// The Content-Length of one answer, from all of its Content-Length fields.
// A list of identical values, in one field or several, counts as that value
// (RFC 9110 §8.6); values that differ, or one that is not a decimal number,
// leave the body's end unknowable, which RFC 9112 §6.3 makes an error.
class ContentLengthFields {
public:
    enum class State { Absent, Valid, Conflicting, Invalid };

    // Adds one field's value. Empty list elements do not count, but a value
    // with no element at all is invalid.
    void add(std::string_view value) {
        bool any = false;
        for (;;) {
            const auto comma = value.find(',');
            const std::string_view element = trim(value.substr(0, comma));
            if (!element.empty()) {
                addOne(element);
                any = true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
        if (!any) {
            m_state = State::Invalid;
        }
    }

    State state() const { return m_state; }
    bool faulty() const { return m_state == State::Conflicting || m_state == State::Invalid; }
    // The length, when the state is Valid.
    std::uint64_t value() const { return m_value; }
    std::string_view faultWords() const {
        return m_state == State::Conflicting ? conflictingLengthWords : invalidLengthWords;
    }

private:
    void addOne(std::string_view text) {
        if (m_state == State::Invalid) {
            return;
        }
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (error != std::errc() || end != text.data() + text.size()) {
            m_state = State::Invalid;
        } else if (m_state == State::Absent) {
            m_state = State::Valid;
            m_value = length;
        } else if (length != m_value) {
            m_state = State::Conflicting;
        }
    }

    State m_state = State::Absent;
    std::uint64_t m_value = 0;
};

} // namespace Qelt::detail
