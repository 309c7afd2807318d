// Links against the client library alone and uses every exported member, so a
// member missing from the exports fails the link.

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPResponse.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;

// An application's own implementation straight on the interface. Its copies
// are the interface's exported ones; moves would add nothing to check.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class FixedPreferences final : public BrisvaneUserPreferencesSDKInterface {
public:
    FixedPreferences() = default;
    FixedPreferences(const FixedPreferences& other) = default;
    FixedPreferences& operator=(const FixedPreferences& other) = default;
    ~FixedPreferences() override = default;

    Error setPreference(const std::string& /*key*/, const std::string& /*value*/) const override {
        return Error::createOk();
    }
    std::pair<std::string, Error> getPreference(const std::string& /*key*/) const override {
        return {"fixed", Error::createOk()};
    }
    std::pair<SettingsMap, Error> getAllSettings() const override { return {{}, Error::createUnknown()}; }
    Error clearPreference(const std::string& /*key*/) const override {
        return Error::create(ErrorCode::RequestFailed, "read-only");
    }
};

// An implementation built on the Base, using its protected accessor.
class OnTheBase final : public BrisvaneUserPreferencesSDKBase {
public:
    using BrisvaneUserPreferencesSDKBase::BrisvaneUserPreferencesSDKBase;
    Error setPreference(const std::string& /*key*/, const std::string& /*value*/) const override {
        return httpClient() ? Error::createOk() : Error::createUnknown();
    }
    std::pair<std::string, Error> getPreference(const std::string& /*key*/) const override {
        return {"", Error::createOk()};
    }
    std::pair<SettingsMap, Error> getAllSettings() const override { return {{}, Error::createOk()}; }
    Error clearPreference(const std::string& /*key*/) const override { return Error::createOk(); }
};

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main() {
    FixedPreferences fixed;
    FixedPreferences fixedCopy(fixed);
    fixedCopy = fixed;
    check(fixedCopy.getPreference("k").first == "fixed", "interface-derived class works");

    OnTheBase base;
    OnTheBase baseCopy(base);
    OnTheBase baseMoved(std::move(baseCopy));
    baseCopy = base;
    baseMoved = std::move(baseCopy);
    check(base.setPreference("k", "v").isOk(), "Base creates a default HTTP client");

    // Nothing listens on port 1 of loopback; the client is only built, copied,
    // moved and destroyed, except for one call that must fail cleanly.
    auto impl = std::make_unique<BrisvaneUserPreferencesSDKImpl>("http://127.0.0.1:1", "s", "u");
    BrisvaneUserPreferencesSDKImpl implCopy(*impl);
    BrisvaneUserPreferencesSDKImpl implMoved(std::move(implCopy));
    // Assigning through the Base is the exported member under check (and gives
    // the moved-from copy a value again).
    // NOLINTNEXTLINE(bugprone-use-after-move,cppcoreguidelines-slicing)
    static_cast<BrisvaneUserPreferencesSDKBase&>(implCopy) = implMoved;
    static_cast<BrisvaneUserPreferencesSDKBase&>(implCopy) =
        std::move(static_cast<BrisvaneUserPreferencesSDKBase&>(implMoved));
    std::unique_ptr<BrisvaneUserPreferencesSDKInterface> asInterface = std::move(impl);
    const Error refused = asInterface->clearPreference("k");
    check(refused.code == ErrorCode::RequestFailed, "refused connection is RequestFailed");
    asInterface.reset();

    const Error fromText = Error::create(ErrorCode::MissingData, "m");
    const Error fromResponse = Error::create(ErrorCode::RequestFailed, Qelt::HTTPResponse(503, "busy"));
    const Error copied(fromText);
    const Error moved(Error::createOk());
    check(copied.message == "m" && moved.isOk(), "Error copies");
    check(fromResponse.message == "Code: 503 Message: busy", "Error from a response");

    if (failures == 0) {
        std::puts("exports: every member links and works");
    }
    return failures == 0 ? 0 : 1;
}
