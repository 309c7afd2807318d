/// @file
/// A gmock mock of the client's interface, for application code that takes
/// the interface.
#pragma once

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>

#include <gmock/gmock.h>

#include <string>
#include <utility>

namespace Qelt::BrisvaneUserPreferencesSDK::Mocks {

/// A mock of BrisvaneUserPreferencesSDKInterface: each of the four operations
/// is a gmock method, so a test sets what it returns and checks how it was
/// called. Header-only; link Brisvane::UserPreferencesSDK_mocks.
///
/// A call that no expectation or ON_CALL gives an action returns
/// ErrorCode::Unknown with a message naming the operation ("MockUserPreferences:
/// no action set for getPreference"), and an empty value or map, since Error
/// has no default for gmock to make.
class MockUserPreferences : public BrisvaneUserPreferencesSDKInterface {
public:
    /// Installs the default actions described above.
    MockUserPreferences() {
        using ::testing::Return;
        ON_CALL(*this, setPreference).WillByDefault(Return(unset("setPreference")));
        ON_CALL(*this, getPreference).WillByDefault(Return(std::pair<std::string, Error>({}, unset("getPreference"))));
        ON_CALL(*this, getAllSettings)
            .WillByDefault(Return(std::pair<SettingsMap, Error>({}, unset("getAllSettings"))));
        ON_CALL(*this, clearPreference).WillByDefault(Return(unset("clearPreference")));
    }

    /// Mocks BrisvaneUserPreferencesSDKInterface::setPreference.
    MOCK_METHOD(Error, setPreference, (const std::string& key, const std::string& value), (const, override));
    /// Mocks BrisvaneUserPreferencesSDKInterface::getPreference.
    MOCK_METHOD((std::pair<std::string, Error>), getPreference, (const std::string& key), (const, override));
    /// Mocks BrisvaneUserPreferencesSDKInterface::getAllSettings.
    MOCK_METHOD((std::pair<SettingsMap, Error>), getAllSettings, (), (const, override));
    /// Mocks BrisvaneUserPreferencesSDKInterface::clearPreference.
    MOCK_METHOD(Error, clearPreference, (const std::string& key), (const, override));

private:
    static Error unset(const char* operation) {
        return Error::create(ErrorCode::Unknown, std::string("MockUserPreferences: no action set for ") + operation);
    }
};

} // namespace Qelt::BrisvaneUserPreferencesSDK::Mocks
