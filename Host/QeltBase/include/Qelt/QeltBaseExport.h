#pragma once

// Marks the classes that QeltBase exports; everything else stays hidden. A
// static build (QELTBASE_STATIC, passed on by its CMake target and .pc file)
// marks nothing: the library becomes part of the program that links it, and
// what it holds stays hidden there as well.
#if defined(QELTBASE_STATIC)
#define QELTBASE_API
#elif defined(_WIN32)
#if defined(QELTBASE_BUILDING)
#define QELTBASE_API __declspec(dllexport)
#else
#define QELTBASE_API __declspec(dllimport)
#endif
#else
#define QELTBASE_API __attribute__((visibility("default")))
#endif
