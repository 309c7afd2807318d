#pragma once

// Marks the classes that QeltBase exports; everything else stays hidden.
#if defined(_WIN32)
#if defined(QELTBASE_BUILDING)
#define QELTBASE_API __declspec(dllexport)
#else
#define QELTBASE_API __declspec(dllimport)
#endif
#else
#define QELTBASE_API __attribute__((visibility("default")))
#endif
