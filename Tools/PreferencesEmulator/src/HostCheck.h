#pragma once

#include "Messages.h"

#include <string>
#include <vector>

namespace BrisvaneEmulator {

// Whether a request's Host header names this emulator: an IP literal,
// "localhost", or one of ownNames (case-insensitive). A browser names in Host
// the site it believes it talks to, so a site that points its own name at
// 127.0.0.1 (DNS rebinding) fails this. A request without Host passes: every
// browser sends one.
bool isAddressedToUs(const Request& request, const std::vector<std::string>& ownNames);

} // namespace BrisvaneEmulator
