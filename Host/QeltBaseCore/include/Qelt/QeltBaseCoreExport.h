#pragma once

// Marks the classes that QeltBaseCore exports; everything else stays hidden.
#if defined(_WIN32)
#if defined(QELTBASECORE_BUILDING)
#define QELTBASECORE_API __declspec(dllexport)
#else
#define QELTBASECORE_API __declspec(dllimport)
#endif
#else
#define QELTBASECORE_API __attribute__((visibility("default")))
#endif
