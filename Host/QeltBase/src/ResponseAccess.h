#pragma once

#include <Qelt/HTTPResponse.h>

#include <cstdint>
#include <string>

namespace Qelt::detail {

// What the transports may do with a response beyond its public interface.
class ResponseAccess {
public:
    // A response whose headers are kept as the header section arrived, one
    // "Name: value" line after another (status lines and CRLFs included), and
    // parsed only when someone asks for them.
    static HTTPResponse fromNetwork(std::int32_t code, std::string body, std::string headerSection);
};

} // namespace Qelt::detail
