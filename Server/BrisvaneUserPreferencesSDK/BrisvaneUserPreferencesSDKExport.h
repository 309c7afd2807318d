#pragma once

// Marks what the client library exports: dllexport while it is built and
// dllimport for an application on Windows, default visibility elsewhere.
#if defined(_WIN32)
#if defined(BRISVANEUSERPREFERENCESSDK_BUILDING)
#define BRISVANEUSERPREFERENCESSDK_API __declspec(dllexport)
#else
#define BRISVANEUSERPREFERENCESSDK_API __declspec(dllimport)
#endif
#else
#define BRISVANEUSERPREFERENCESSDK_API __attribute__((visibility("default")))
#endif
