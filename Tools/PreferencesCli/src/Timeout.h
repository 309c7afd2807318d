#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace BrisvanePrefsCli {

inline constexpr std::uint32_t kMaxTimeoutMs = 24U * 60U * 60U * 1000U;

// Whole milliseconds from 1 to kMaxTimeoutMs in decimal digits alone; none
// for anything else. Read by the tool, not by CLI11, which would take "010"
// as octal and "0x10" as hexadecimal.
std::optional<std::uint32_t> timeoutIn(std::string_view text);

// Refuses what timeoutIn does not read, as a usage error naming the option.
CLI::Validator timeoutCheck(const std::string& name);

} // namespace BrisvanePrefsCli
