/// @file
/// The version of the client library that an application runs with, beside
/// the version its headers belong to (Version.h).
#pragma once

#include "BrisvaneUserPreferencesSDKExport.h"

#include <BrisvaneUserPreferencesSDK/Version.h>

namespace Qelt::BrisvaneUserPreferencesSDK {

/// The version of the library that is loaded, such as "2.0.0": the
/// BRISVANE_PREFERENCES_SDK_VERSION_STRING of the headers it was built with,
/// made from the project's version at that build.
///
/// An application compares it with its own headers'
/// BRISVANE_PREFERENCES_SDK_VERSION_STRING to find a library other than the
/// one it was built against (an older DLL beside it, say). A library of the
/// same major version and at least the headers' minor version serves it.
/// @return A text of the library's own, never null, that stays valid and
///         unchanged for as long as the library is loaded; the caller does
///         not free it.
BRISVANEUSERPREFERENCESSDK_API const char* versionString() noexcept;

} // namespace Qelt::BrisvaneUserPreferencesSDK
