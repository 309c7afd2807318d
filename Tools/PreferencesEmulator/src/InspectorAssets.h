#pragma once

#include <span>
#include <string_view>

namespace BrisvaneEmulator {

// One file of the inspector page, built into the program.
struct InspectorAsset {
    std::string_view name; // "index.html", "inspector.js", ...
    std::string_view contentType;
    std::string_view content;
};

// Every file of the inspector page; generated when the emulator is built.
std::span<const InspectorAsset> inspectorAssets();

} // namespace BrisvaneEmulator
