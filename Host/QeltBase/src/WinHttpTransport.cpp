#include "Transport.h"

#include <memory>

namespace Qelt::detail {

namespace {

// Placeholder until the WinHTTP transport lands: every transfer fails cleanly.
class UnavailableTransport final : public Transport {
public:
    HTTPResponse perform(const HTTPRequest& /*request*/, const TransferSettings& /*settings*/) override {
        return HTTPResponse::transportFailure("No HTTP transport in this build");
    }
};

} // namespace

std::unique_ptr<Transport> makePlatformTransport(TransportConfig /*config*/) {
    return std::make_unique<UnavailableTransport>();
}

} // namespace Qelt::detail
