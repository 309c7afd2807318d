#include "JsonText.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/locale/utf.hpp>

namespace BrisvanePrefsCli {

namespace {

// Boost.JSON writes strings byte for byte, so a key from the command line or
// a text from the service that is not UTF-8 would make the output something
// no strict JSON parser reads. Every string and name is made valid first.
boost::json::value withValidUtf8(const boost::json::value& value) {
    if (value.is_string()) {
        return boost::json::string(validUtf8(value.get_string()));
    }
    if (value.is_object()) {
        boost::json::object cleaned;
        for (const auto& [name, member] : value.get_object()) {
            cleaned[validUtf8(name)] = withValidUtf8(member);
        }
        return cleaned;
    }
    if (value.is_array()) {
        boost::json::array cleaned;
        for (const auto& element : value.get_array()) {
            cleaned.push_back(withValidUtf8(element));
        }
        return cleaned;
    }
    return value;
}

} // namespace

std::string validUtf8(std::string_view text) {
    using Utf8 = boost::locale::utf::utf_traits<char>;
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string result;
    result.reserve(text.size());
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    while (position != end) {
        const char* const start = position;
        const boost::locale::utf::code_point decoded = Utf8::decode(position, end);
        if (decoded == boost::locale::utf::illegal || decoded == boost::locale::utf::incomplete) {
            result += kReplacement;
            position = start + 1;
        } else {
            result.append(start, position);
        }
    }
    return result;
}

void writeJson(std::ostream& out, const boost::json::object& document) {
    out << boost::json::serialize(withValidUtf8(document)) << '\n';
}

} // namespace BrisvanePrefsCli
