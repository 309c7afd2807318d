#pragma once

namespace TestSupport {

// Whether this Windows program runs under Wine rather than on Windows; false
// on other platforms. For the few cases where Wine's system libraries are
// known to behave unlike Windows' own.
bool runningUnderWine();

} // namespace TestSupport
