#pragma once

// Marks the classes that QeltBaseCore exports; everything else stays hidden. A
// static build (QELTBASECORE_STATIC, passed on by its CMake target and .pc
// file) marks nothing: the library becomes part of the program that links it,
// and what it holds stays hidden there as well.
#if defined(QELTBASECORE_STATIC)
#define QELTBASECORE_API
#elif defined(_WIN32)
#if defined(QELTBASECORE_BUILDING)
#define QELTBASECORE_API __declspec(dllexport)
#else
#define QELTBASECORE_API __declspec(dllimport)
#endif
#else
#define QELTBASECORE_API __attribute__((visibility("default")))
#endif
