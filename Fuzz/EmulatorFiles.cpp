// The emulator's two file readers, given each input as a file's text: the
// state file (PreferenceStore::load reads it with parseJsonText, then
// replaceFromJson) and the settings file (SettingsCatalog::parse, which
// SettingsCatalog::load reads it with). Each either accepts the text or
// throws its own error type and nothing else; a refused state file leaves
// the store as it was; an accepted one is saved and read back to the same
// state; an accepted settings file declares for each scope what it says.
//
// Input: a file's text; the seeds are state files and settings files.

#include "FileIo.h"
#include "FuzzCheck.h"
#include "PreferenceStore.h"
#include "SettingsCatalog.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace BrisvaneEmulator;
using BrisvaneFuzz::check;
namespace json = boost::json;

std::optional<json::value> parseOrNothing(std::string_view text) {
    try {
        return parseJsonText(text);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

void readStateFile(std::string_view text) {
    const std::optional<json::value> document = parseOrNothing(text);
    if (!document) {
        return;
    }
    PreferenceStore store;
    store.set("kept", "user", "key", "value");
    const json::value before = store.toJson();
    try {
        store.replaceFromJson(*document);
    } catch (const StateFileError&) {
        check(store.toJson() == before, "a refused state leaves the store as it was");
        return;
    }
    // What save writes, read back as load reads it.
    const json::value state = store.toJson();
    const std::optional<json::value> saved = parseOrNothing(json::serialize(state) + "\n");
    check(saved.has_value(), "a saved state is JSON");
    PreferenceStore reloaded;
    reloaded.replaceFromJson(*saved);
    check(reloaded.toJson() == state, "a saved state loads back to the same state");
}

void readSettingsFile(std::string_view text) {
    std::optional<SettingsCatalog> catalog;
    try {
        catalog = SettingsCatalog::parse(text);
    } catch (const SettingsFileError&) {
        return;
    }
    const json::value parsed = parseJsonText(text);
    const json::object& document = parsed.as_object();
    SettingsCatalog::Defaults global;
    if (const json::value* settings = document.if_contains("settings")) {
        for (const auto& [name, value] : settings->as_object()) {
            global[std::string(name)] = std::string(value.as_string());
        }
    }
    check(catalog->declaredFor("\x01 no such scope") == global, "a scope of its own declares the global settings");
    if (const json::value* scopes = document.if_contains("scopes")) {
        for (const auto& [scope, declared] : scopes->as_object()) {
            SettingsCatalog::Defaults expected = global;
            for (const auto& [name, value] : declared.as_object()) {
                expected[std::string(name)] = std::string(value.as_string());
            }
            check(catalog->declaredFor(std::string(scope)) == expected,
                  "a scope declares its own settings over the global ones");
        }
    }
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): libFuzzer names its entry points
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readStateFile(text);
    readSettingsFile(text);
    return 0;
}
