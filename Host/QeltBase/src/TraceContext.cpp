#include <Qelt/TraceContext.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace Qelt {

namespace {

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isAllZeros(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

// Each thread draws from an engine of its own, seeded once from the system's
// entropy: IDs need to be unlikely to collide, not secret, and a shared
// engine would need a lock.
std::mt19937_64& idEngine() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return engine;
}

// Random lower-case hex digits, never all zeros (which W3C reserves as
// invalid).
std::string randomHex(std::size_t digits) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text(digits, '0');
    do {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            if (i % 16 == 0) {
                bits = idEngine()();
            }
            text[i] = hex[bits & 0xFU];
            bits >>= 4U;
        }
    } while (isAllZeros(text));
    return text;
}

// The parts of a traceparent of version 00, and of the first 55 characters
// of a later one.
constexpr std::size_t traceIdAt = 3;
constexpr std::size_t traceIdDigits = 32;
constexpr std::size_t parentIdAt = 36;
constexpr std::size_t parentIdDigits = 16;
constexpr std::size_t flagsAt = 53;
constexpr std::size_t versionZeroLength = 55;

} // namespace

bool isValidTraceparent(std::string_view text) {
    if (text.size() < versionZeroLength || text[2] != '-' || text[parentIdAt - 1] != '-' || text[flagsAt - 1] != '-') {
        return false;
    }
    const std::string_view version = text.substr(0, 2);
    const std::string_view traceId = text.substr(traceIdAt, traceIdDigits);
    const std::string_view parentId = text.substr(parentIdAt, parentIdDigits);
    const std::string_view flags = text.substr(flagsAt, 2);
    if (!isLowerHex(version) || version == "ff" || !isLowerHex(traceId) || !isLowerHex(parentId) ||
        !isLowerHex(flags) || isAllZeros(traceId) || isAllZeros(parentId)) {
        return false;
    }
    // Version 00 has exactly these fields; a later one may add more after a dash.
    if (version == "00") {
        return text.size() == versionZeroLength;
    }
    return text.size() == versionZeroLength || text[versionZeroLength] == '-';
}

std::string newTraceparent(bool sampled) {
    return "00-" + randomHex(traceIdDigits) + "-" + randomHex(parentIdDigits) + (sampled ? "-01" : "-00");
}

std::string childTraceparent(std::string_view incoming) {
    if (!isValidTraceparent(incoming)) {
        return newTraceparent(true);
    }
    // Sent as version 00, the one this side knows, with the flags of version
    // 00 that a later version carries in the same place.
    return "00-" + std::string(incoming.substr(traceIdAt, traceIdDigits)) + "-" + randomHex(parentIdDigits) + "-" +
           std::string(incoming.substr(flagsAt, 2));
}

std::string newRequestId() {
    // A version 4 UUID, drawn from the thread's engine rather than from the
    // system's entropy at each request.
    boost::uuids::basic_random_generator<std::mt19937_64> generate(idEngine());
    return boost::uuids::to_string(generate());
}

} // namespace Qelt
