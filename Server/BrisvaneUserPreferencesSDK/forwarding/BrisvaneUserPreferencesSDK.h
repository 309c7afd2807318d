#pragma once

// Lets an application include the client library as "BrisvaneUserPreferencesSDK.h",
// as the service's documentation writes it, with only the usual include folder
// on its path: the headers themselves stay in BrisvaneUserPreferencesSDK/, so
// nothing else of ours (Version.h, say) can shadow a header of the application.
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
