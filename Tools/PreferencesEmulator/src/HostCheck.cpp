#include "HostCheck.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace BrisvaneEmulator {

bool isAddressedToUs(const Request& request, const std::vector<std::string>& ownNames) {
    const auto header = request.find(boost::beast::http::field::host);
    if (header == request.end()) {
        return true;
    }
    // Two names, of which the first alone would be read: neither is believed
    // (the server refuses such a request before this).
    if (request.count(boost::beast::http::field::host) > 1) {
        return false;
    }
    const auto authority = boost::urls::parse_authority(header->value());
    if (!authority || authority->has_userinfo()) {
        return false;
    }
    switch (authority->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
        return true;
    case boost::urls::host_type::name:
        break;
    default:
        return false;
    }
    const std::string name = authority->host_name();
    if (boost::beast::iequals(name, "localhost")) {
        return true;
    }
    return std::ranges::any_of(ownNames,
                               [&name](const std::string& allowed) { return boost::beast::iequals(name, allowed); });
}

} // namespace BrisvaneEmulator
