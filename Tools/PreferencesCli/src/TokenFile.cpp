#include "TokenFile.h"

#include "Invocation.h"
#include "TokenFilePlatform.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

namespace BrisvanePrefsCli {

namespace {

// A bearer token travels in an HTTP header, so it must be one line of visible
// ASCII; anything else would break or extend the header.
void checkToken(const std::string& token, const std::string& origin) {
    const bool visible = std::all_of(token.begin(), token.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7F;
    });
    if (!visible) {
        throw ToolError("the token from " + origin + " holds spaces or characters that cannot go in an HTTP header");
    }
}

std::string trimmed(const std::string& text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string readTokenFile(const std::string& path, std::ostream& err) {
    const TokenFileContents read = readBoundedRegularFile(path);
    const std::string& contents = read.bytes;
    if (read.othersMayAccess) {
        // As ssh warns of a key others can read; used all the same, since a
        // file written with the usual umask is like that.
        err << "brisvane-prefs: warning: the token file " << path
            << " can be read or written by other users; restrict it (chmod 600)\n";
    }
    if (contents.size() > kMaxTokenFileBytes) {
        throw ToolError("the token file " + path + " is too large to hold a token (over 64 KiB)");
    }
    // Files written by editors and `echo` end in a line break.
    std::string token = trimmed(contents);
    if (token.empty()) {
        throw ToolError("the token file " + path + " is empty");
    }
    checkToken(token, "the token file " + path);
    return token;
}

} // namespace

// No token at all sends no credentials.
std::optional<std::string> resolveToken(const std::optional<std::string>& tokenFile, std::ostream& err) {
    if (tokenFile) {
        return readTokenFile(*tokenFile, err);
    }
    const char* fromEnv = std::getenv(kTokenEnv); // NOLINT(concurrency-mt-unsafe): read once, before any thread
    if (fromEnv == nullptr || *fromEnv == '\0') {
        return std::nullopt;
    }
    std::string token = fromEnv;
    checkToken(token, kTokenEnv);
    return token;
}

} // namespace BrisvanePrefsCli
