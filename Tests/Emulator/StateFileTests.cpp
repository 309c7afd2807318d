/*
 * Checks how preferences survive a trip through a JSON state file and how a settings file supplies
 * default values. The state tests build a store in memory, save or load it inside a scratch folder
 * of their own, then look at both the store and the folder's listing, since a stray temporary
 * counts as a failure too. The catalog tests mostly parse text directly and touch the disk just
 * for the missing-file case. Refusals are table-driven: a row pairs bad input with a fragment that
 * the exception's message must contain.
 */
#include "FileIo.h"
#include "FileIoPlatform.h"
#include "PreferenceStore.h"
#include "SettingsCatalog.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace BrisvaneEmulator {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Owns a fresh directory for the lifetime of one test or one table row. The destructor deletes the
// whole tree, so paths taken from it must not outlive it.
class TempFolder {
public:
    TempFolder() {
        std::random_device device;
        // create_directories accepts a directory that already exists, so keeping runs apart rests
        // on this name. Two random draws make a clash between parallel test processes very
        // unlikely.
        m_path = fs::temp_directory_path() / ("emulator-test-" + std::to_string(device()) + std::to_string(device()));
        fs::create_directories(m_path);
    }
    // A copy would share the path, and whichever object died first would delete the folder under
    // the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        // The error_code overload reports failure without throwing. Destructors are noexcept by
        // default, so an exception from cleanup would end the whole test run.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }

    const fs::path& path() const { return m_path; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // Iteration order is unspecified, so listings of several names need an unordered
        // comparison. It doesn't descend, and subfolders and links are listed by name like files.
        for (const auto& entry : fs::directory_iterator(m_path)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    fs::path m_path;
};

// Replaces what the file held. Binary mode keeps newlines as given on Windows, and the temporary
// stream closes at the end of the statement, so the text is flushed before the caller reads the
// file.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(PreferenceStoreTest, SaveThenLoadGivesBackEverything) {
    TempFolder folder;
    const fs::path state = folder.path() / "state.json";

    PreferenceStore store;
    store.set("s", "u", "k", "v");
    // The slash checks that a key isn't taken apart as a path; the quotes, newline and backslash
    // all need escaping in JSON.
    store.set("s", "u", "a/b", "\"quoted\"\n\\");
    store.set("s", "other", "k", "");
    // The key is one NUL character. Passing the literal "\0" would give an empty string instead,
    // because conversion stops at the first NUL. The value is UTF-8 beyond ASCII.
    store.set("", "", std::string(1, '\0'), "caf\xC3\xA9");
    // Set and then erased, so its scope ends up with no users. That leaves "s" and the empty-named
    // scope, hence the two members expected under "preferences" below.
    store.set("gone", "u", "k", "v");
    ASSERT_TRUE(store.erase("gone", "u", "k"));
    store.save(state);

    EXPECT_THAT(folder.entries(), ::testing::ElementsAre("state.json")); // no temporary file left behind
    // The emptied scope leaves nothing behind.
    EXPECT_EQ(boost::json::parse(readWholeFile(state)).at("preferences").as_object().size(), 2U);

    PreferenceStore loaded;
    ASSERT_TRUE(loaded.load(state));
    EXPECT_EQ(loaded.toJson(), store.toJson());
    EXPECT_EQ(loaded.get("s", "u", "a/b"), "\"quoted\"\n\\");
    EXPECT_EQ(loaded.get("", "", std::string(1, '\0')), "caf\xC3\xA9");
    EXPECT_EQ(loaded.get("s", "other", "k"), "");
}

TEST(PreferenceStoreTest, SavedFileIsForItsOwnerOnly) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files carry their folder's inherited access list, not POSIX permission bits";
#else
    TempFolder folder;
    const fs::path state = folder.path() / "state.json";
    writeText(state, "{}");
    // Starting from a wide-open existing file catches a save that carries the old permissions over
    // to the new contents. The check masks out the owner's bits, so it demands nothing about them.
    fs::permissions(state, fs::perms::all);
    PreferenceStore store;
    store.set("s", "u", "k", "v");
    store.save(state);
    EXPECT_EQ(fs::status(state).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
}

TEST(PreferenceStoreTest, SavingReplacesTheOldFile) {
    TempFolder folder;
    const fs::path state = folder.path() / "state.json";
    writeText(state, "old contents that are not even JSON");

    PreferenceStore store;
    store.set("s", "u", "k", "new");
    store.save(state);

    PreferenceStore loaded;
    ASSERT_TRUE(loaded.load(state));
    EXPECT_EQ(loaded.get("s", "u", "k"), "new");
    EXPECT_THAT(folder.entries(), ::testing::ElementsAre("state.json"));
}

TEST(PreferenceStoreTest, MissingStateFileMeansAnEmptyStore) {
    TempFolder folder;
    PreferenceStore store;
    // Absence is reported by returning false, while a file that exists but can't be used throws
    // StateFileError.
    EXPECT_FALSE(store.load(folder.path() / "absent.json"));
    EXPECT_EQ(store.toJson(), boost::json::parse(R"({"version":1,"preferences":{}})"));
}

TEST(PreferenceStoreTest, SaveIntoAMissingFolderFailsAndLeavesNothing) {
    TempFolder folder;
    PreferenceStore store;
    EXPECT_THROW(store.save(folder.path() / "no-such-folder" / "state.json"), std::runtime_error);
    // An empty listing also shows that the save didn't create the missing parent folder.
    EXPECT_TRUE(folder.entries().empty());
}

// What a save killed half way leaves behind goes at the next start, and
// nothing else does: not another state file's temporaries, not names that
// merely look alike, not folders or links.
TEST(StaleTemporariesTest, RemovesOnlyTheStateFilesOwnTemporaries) {
    TempFolder folder;
    const fs::path state = folder.path() / "state.json";
    const fs::path leftOver = temporaryPathBeside(state); // named exactly as a save names them
    const std::vector<std::string> stale = {leftOver.filename().string(), ".state.json.tmp-0",
                                            ".state.json.tmp-0123456789abcdef"};
    // Near misses, one rule at a time: no suffix, letters outside hex, upper case, 17 digits where
    // 16 is accepted, trailing text, no leading dot, another state file's name, and a doubled
    // suffix.
    const std::vector<std::string> kept = {
        "state.json",
        ".state.json.tmp-",
        ".state.json.tmp-xyz",
        ".state.json.tmp-ABC",
        ".state.json.tmp-0123456789abcdef0",
        ".state.json.tmp-12.bak",
        "state.json.tmp-abc",
        ".state.json.tmp-abc~",
        ".other.json.tmp-abc",
        ".state.json.tmp-abc.tmp-abc",
        "notes.txt",
    };
    for (const auto& name : stale) {
        writeText(folder.path() / name, "{");
    }
    for (const auto& name : kept) {
        writeText(folder.path() / name, "{");
    }
    // The name would qualify for removal, so being a directory is all that protects it.
    fs::create_directory(folder.path() / ".state.json.tmp-ab");
    std::vector<std::string> expected = kept;
    expected.emplace_back(".state.json.tmp-ab");
#ifndef _WIN32
    // The relative target resolves to the regular file notes.txt in the same folder. A type check
    // that followed links would therefore take this for a plain file and remove it.
    fs::create_symlink("notes.txt", folder.path() / ".state.json.tmp-cd");
    expected.emplace_back(".state.json.tmp-cd");
#endif

    // The return value counts removed files, three here; the second call finds none left and
    // returns 0.
    EXPECT_EQ(removeStaleTemporaries(state), stale.size());
    EXPECT_THAT(folder.entries(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(removeStaleTemporaries(state), 0U);
}

TEST(PreferenceStoreTest, RefusesUnusableStateFilesWithAClearMessage) {
    struct Case {
        std::string contents;
        std::string explanation;
    };
    // Rows go from unparsable text inwards to a single value. Version must be the number 1:
    // missing, 2 and the string "1" are all refused.
    const std::vector<Case> cases = {
        {"", "not valid JSON"},
        {R"({"version": 1, "preferences": {)", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"preferences": {}})", "\"version\": 1"},
        {R"({"version": 2, "preferences": {}})", "\"version\": 1"},
        {R"({"version": "1", "preferences": {}})", "\"version\": 1"},
        {R"({"version": 1, "preferences": []})", "\"preferences\" must be a JSON object"},
        {R"({"version": 1, "preferences": {"s": "u"}})", "scope \"s\""},
        {R"({"version": 1, "preferences": {"s": {"u": ["k"]}}})", "user \"u\""},
        {R"({"version": 1, "preferences": {"s": {"u": {"k": 1}}}})", "\"k\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        TempFolder folder;
        const fs::path state = folder.path() / "state.json";
        writeText(state, c.contents);

        PreferenceStore store;
        // Filled before loading, so a load that cleared or partly overwrote the store before
        // throwing would show up in the last check.
        store.set("kept", "u", "k", "v");
        try {
            store.load(state);
            // ADD_FAILURE records the failure without throwing, so the remaining rows still run.
            ADD_FAILURE() << "loaded an unusable state file";
        } catch (const StateFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(state.string()));
            EXPECT_THAT(e.what(), HasSubstr(c.explanation));
        }
        EXPECT_EQ(store.get("kept", "u", "k"), "v"); // a refused file changes nothing
    }
}

TEST(SettingsCatalogTest, MergesScopeDeclarationsOverGlobalOnes) {
    const SettingsCatalog catalog = SettingsCatalog::parse(R"({
        "settings": {"theme": "light", "fontSize": "12"},
        "scopes": {"scopeA": {"beta": "off", "theme": "dark"}, "scopeB": {}}})");
    using Defaults = SettingsCatalog::Defaults;
    // "theme" is declared twice and the scope's "dark" beats the global "light", while "fontSize"
    // is inherited. An empty scope and an undeclared one both yield just the globals.
    EXPECT_EQ(catalog.declaredFor("scopeA"), (Defaults{{"beta", "off"}, {"fontSize", "12"}, {"theme", "dark"}}));
    EXPECT_EQ(catalog.declaredFor("scopeB"), (Defaults{{"fontSize", "12"}, {"theme", "light"}}));
    EXPECT_EQ(catalog.declaredFor("other"), (Defaults{{"fontSize", "12"}, {"theme", "light"}}));

    EXPECT_TRUE(SettingsCatalog::parse("{}").declaredFor("x").empty());
    // An empty string is a declared default, distinct from having no declaration.
    EXPECT_EQ(SettingsCatalog::parse(R"({"scopes": {"s": {"a": ""}}})").declaredFor("s"), (Defaults{{"a", ""}}));
}

TEST(SettingsCatalogTest, RefusesFilesThatAreNotOfTheAgreedShape) {
    struct Case {
        std::string contents;
        std::string explanation;
    };
    // Values must be strings: 12, null and false are refused, not converted. The misspelt
    // "setting" is refused too, where ignoring it would silently lose its defaults.
    const std::vector<Case> cases = {
        {"", "not valid JSON"},
        {"[]", "top level"},
        {R"({"settings": ["theme"]})", "\"settings\" must be a JSON object"},
        {R"({"settings": {"fontSize": 12}})", "\"fontSize\""},
        {R"({"settings": {"theme": null}})", "\"theme\""},
        {R"({"scopes": {"s": {"beta": false}}})", "\"beta\""},
        {R"({"scopes": {"s": "x"}})", "scope \"s\""},
        {R"({"scopes": []})", "\"scopes\" must be"},
        {R"({"setting": {"theme": "light"}})", "unknown member \"setting\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contents);
        try {
            SettingsCatalog::parse(c.contents);
            ADD_FAILURE() << "accepted an unusable settings file";
        } catch (const SettingsFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.explanation));
        }
    }

    // Unlike a missing state file, a missing settings file is an error, and the message must name
    // it.
    TempFolder folder;
    try {
        SettingsCatalog::load(folder.path() / "absent.json");
        ADD_FAILURE() << "loaded a missing settings file";
    } catch (const SettingsFileError& e) {
        EXPECT_THAT(e.what(), HasSubstr("absent.json"));
    }
}

} // namespace
} // namespace BrisvaneEmulator
