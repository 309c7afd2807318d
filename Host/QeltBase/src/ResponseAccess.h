#pragma once

#include <Qelt/HTTPResponse.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Qelt::detail {

// What the transports may do with a response beyond its public interface.
class ResponseAccess {
public:
    // A response whose headers are kept as the header section arrived, one
    // "Name: value" line after another (status lines and CRLFs included), and
    // parsed only when someone asks for them. When the response goes, its
    // body's buffer is kept for the thread's next body if it holds at most
    // keepBodyUpTo bytes (BodyBuffers); 0 keeps none.
    static HTTPResponse fromNetwork(std::int32_t code, std::string body, std::string headerSection,
                                    std::size_t keepBodyUpTo);
};

} // namespace Qelt::detail
