#pragma once

// Marks what the client library exports: dllexport while it is built and
// dllimport for an application on Windows, default visibility elsewhere. A
// static build (BRISVANEUSERPREFERENCESSDK_STATIC, passed on by its CMake
// target and .pc file) marks nothing: the library becomes part of the program
// that links it, and what it holds stays hidden there as well.
#if defined(BRISVANEUSERPREFERENCESSDK_STATIC)
#define BRISVANEUSERPREFERENCESSDK_API
#elif defined(_WIN32)
#if defined(BRISVANEUSERPREFERENCESSDK_BUILDING)
#define BRISVANEUSERPREFERENCESSDK_API __declspec(dllexport)
#else
#define BRISVANEUSERPREFERENCESSDK_API __declspec(dllimport)
#endif
#else
#define BRISVANEUSERPREFERENCESSDK_API __attribute__((visibility("default")))
#endif
