// Presets on disk: every setting survives the file, names never leave the folder, and a damaged
// or foreign file is refused whole with its path in the message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "RuntimeDir.h"
#include "settings/Presets.h"
#include "settings/SettingsJson.h"
#include "support/SettingsSupport.h"

namespace control {
namespace {

namespace fs = std::filesystem;

// The preset folder follows one variable of the environment: the user's configuration folder
// on POSIX, the roaming profile on Windows, read and set wide there.
#ifdef _WIN32
std::optional<fs::path> configVariable() {
    const wchar_t* v = _wgetenv(L"APPDATA");
    return v != nullptr ? std::optional<fs::path>(v) : std::nullopt;
}
void setConfigVariable(const std::optional<fs::path>& to) { _wputenv_s(L"APPDATA", to ? to->c_str() : L""); }
#else
// The value is copied into a path at once, because the pointer from getenv may not outlive the
// next change of the environment. An unset variable gives nullopt, which setConfigVariable turns
// back into unset.
std::optional<fs::path> configVariable() {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    return v != nullptr ? std::optional<fs::path>(v) : std::nullopt;
}
// Unsetting is kept apart from setting, so that TearDown leaves a variable that did not exist
// before the test absent again.
void setConfigVariable(const std::optional<fs::path>& to) {
    if (to) {
        ::setenv("XDG_CONFIG_HOME", to->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}
#endif

// Gives each test its own configuration folder: SetUp saves the variable and points it below a
// scoped directory, TearDown puts it back. Tests reach the folder through presets::folder() alone,
// so they see the path that save, load, list and remove work with.
class PresetFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be read before the next line overwrites it, or TearDown would restore the test's
        // own folder.
        saved = configVariable();
        setConfigVariable(config);
        // Never the user's own presets.
        ASSERT_EQ(presets::folder().parent_path().parent_path(), config);
    }
    void TearDown() override { setConfigVariable(saved); }
    // Writes the text as it is, past presets::save and its checks, so a test can plant damaged
    // files. The folder may not exist before the first save, so it is created here; the temporary
    // stream closes at the end of the statement, so the file is complete when the caller loads it.
    void writeFile(const std::string& name, const std::string& text) {
        fs::create_directories(presets::folder());
        std::ofstream(presets::folder() / name) << text;
    }
    std::string validText(const std::string& name) { return presets::toText(name, Settings{}); }

    // Must stay declared above config, which is built from its path.
    const testsupport::ScopedRuntimeDir folder;
    // A profile may have any name, in no one code page: Greek and Cyrillic letters.
    const fs::path config = fs::path(folder.path()) / fs::path(u8"config-Ζωή-Ж");
    std::optional<fs::path> saved;
};

TEST_F(PresetFolder, EverySettingSurvivesSaveAndLoad) {
    // A field lost on the way would come back at its default, which the first case alone could not
    // show. The second case also saves over an existing file, since both use one name.
    const Settings cases[] = {Settings{}, everyFieldSet()};
    for (const Settings& s : cases) {
        presets::save("mine", s);
        EXPECT_EQ(presets::load("mine"), s);
    }
    // Parsed without presets::load, so the version is checked as it stands in the file.
    const auto doc = nlohmann::json::parse(std::ifstream(presets::folder() / "mine.json"));
    EXPECT_EQ(doc["version"], presets::formatVersion);
    // Nothing is left beside the file: the temporary was renamed over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(presets::folder()), fs::directory_iterator()), 1);
}

// A file saved before the formant settings existed still loads, with both off.
TEST_F(PresetFolder, AFileWithoutTheFormantKeysLoadsWithBothOff) {
    auto doc = nlohmann::json::parse(presets::toText("older", everyFieldSet()));
    // These two keys may be missing, unlike "gate", whose absence makes the whole file refused.
    // Starting from everyFieldSet() shows that the other values are still taken from the file.
    doc["settings"].erase("keepFormants");
    doc["settings"].erase("formantShift");
    writeFile("older.json", doc.dump());
    Settings expected = everyFieldSet();
    expected.keepFormants = false;
    expected.formantShiftHalfSt = 0;
    EXPECT_EQ(presets::load("older"), expected);
}

// Each of the three calls has to refuse by itself, whether or not a file exists. The name of 65
// letters is one above the longest accepted below, and the one with a NUL inside needs its
// explicit length 3, or it would end at the NUL and become the valid name "a".
TEST_F(PresetFolder, NamesThatCouldLeaveTheFolderAreRefused) {
    for (const std::string& name :
         std::vector<std::string>{"", "../escape", "a/b", ".hidden", "-dash", "x.json", " lead", "trail ", "tab\there",
                                  "nul\x01", std::string(65, 'a'), std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(presets::save(name, Settings{}), UsageError);
        EXPECT_THROW(presets::load(name), UsageError);
        EXPECT_THROW(presets::remove(name), UsageError);
    }
    // The place where "../escape" would have landed: throwing is not enough if the file was
    // written first.
    EXPECT_FALSE(fs::exists(presets::folder().parent_path() / "escape.json"));
    // The names Windows keeps for devices, in any case: "nul.json" would be the null device.
    for (const std::string& name :
         std::vector<std::string>{"CON", "con", "Prn", "aux", "NUL", "COM1", "com9", "LPT1", "lpt9", "COM0"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(presets::save(name, Settings{}), UsageError);
        EXPECT_THROW(presets::load(name), UsageError);
        EXPECT_THROW(presets::remove(name), UsageError);
    }
    // Near misses that must stay usable: a device name counts only as the whole name, so "console"
    // and "auxiliary" pass, as do "COM10" with two digits and "lpt" with none. checkName alone is
    // called, so no files are made.
    for (const std::string& name : std::vector<std::string>{"a", "Deep_Voice-2", std::string(64, 'z'), "console",
                                                            "nul2", "COM10", "lpt", "auxiliary", "my voice", "a b c"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(presets::checkName(name));
    }
}

// A name with spaces lives in a file with '_' for each space and is listed as it was given;
// the name with '_' reaches the same preset, and a file whose kept name leads elsewhere is
// listed by its file name.
TEST_F(PresetFolder, ANameWithSpacesIsKeptInItsFile) {
    Settings deep;
    deep.bassHalfDb = 8;
    presets::save("my deep voice", deep);
    EXPECT_TRUE(fs::exists(presets::folder() / "my_deep_voice.json"));
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(presets::folder() / "my_deep_voice.json"))["name"], "my deep voice");
    EXPECT_EQ(presets::load("my deep voice"), deep);
    EXPECT_EQ(presets::load("my_deep_voice"), deep);
    // The kept name "not other" would lead to not_other.json, so listing it would offer a name
    // that does not load this file.
    writeFile("other.json", validText("not other"));

    const auto listed = presets::list();
    // Counts matches instead of looking for one, so a preset listed twice, once under each
    // spelling, would fail too.
    auto named = [&](const std::string& name) {
        return std::count_if(listed.begin(), listed.end(), [&](const auto& e) { return e.name == name; });
    };
    EXPECT_EQ(named("my deep voice"), 1);
    EXPECT_EQ(named("my_deep_voice"), 0);
    EXPECT_EQ(named("other"), 1);
    EXPECT_EQ(named("not other"), 0);

    EXPECT_TRUE(presets::remove("my deep voice"));
    EXPECT_FALSE(fs::exists(presets::folder() / "my_deep_voice.json"));
}

// Each case changes valid text in one place, so the refusal can be traced to that change. A
// damaged file must give a std::runtime_error with path and reason, and must still appear in the
// list with its problem.
TEST_F(PresetFolder, DamagedOrForeignFilesAreRefusedNamingTheFile) {
    nlohmann::json missingKey = nlohmann::json::parse(validText("x"));
    missingKey["settings"].erase("gate");
    nlohmann::json outOfRange = nlohmann::json::parse(validText("x"));
    outOfRange["settings"]["gate"] = 0.3;
    nlohmann::json unknownKey = nlohmann::json::parse(validText("x"));
    unknownKey["settings"]["volume"] = 1;
    nlohmann::json wrongType = nlohmann::json::parse(validText("x"));
    wrongType["settings"]["denoise"] = "yes";
    nlohmann::json badSlot = nlohmann::json::parse(validText("x"));
    badSlot["settings"]["chain"] = {"mute", "effect-chain"};
    nlohmann::json later = nlohmann::json::parse(validText("x"));
    // Stands for a format newer than presets::formatVersion, so this number has to move if that
    // constant reaches 2.
    later["version"] = 2;
    nlohmann::json foreign = nlohmann::json::parse(validText("x"));
    foreign["format"] = "some-other-program";
    // The text in says must occur in the message. The list "[1, 2]" parses as JSON, yet it is
    // expected to be reported like text that does not.
    const struct {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"truncated", validText("x").substr(0, 40), "not JSON"},
        {"empty", "", "not JSON"},
        {"a list", "[1, 2]", "not JSON"},
        {"foreign", foreign.dump(), "not a velothrix preset"},
        {"later version", later.dump(), "version 2"},
        {"missing key", missingKey.dump(), "'gate' is missing"},
        {"out of range", outOfRange.dump(), "--gate"},
        {"unknown key", unknownKey.dump(), "volume"},
        {"wrong type", wrongType.dump(), "denoise"},
        {"chain inside a slot", badSlot.dump(), "effect-chain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("broken.json", c.text);
        const std::string path = (presets::folder() / "broken.json").string();
        try {
            presets::load("broken");
            ADD_FAILURE() << "loaded";
        } catch (const UsageError& e) {
            ADD_FAILURE() << "a damaged file is no usage mistake: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        const auto listed = presets::list();
        const auto it = std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.name == "broken"; });
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(it, listed.end());
        EXPECT_FALSE(it->problem.empty());
    }
}

TEST_F(PresetFolder, ShippedPresetsLoadAndAUserFileStandsInFront) {
    // The fixture's folder is still empty here, so these entries cannot come from user files.
    const auto listed = presets::list();
    for (const char* name :
         {"deep-voice", "chipmunk", "robot", "radio", "denoise-only", "natural-deep", "natural-high"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            std::any_of(listed.begin(), listed.end(), [&](const auto& e) { return e.name == name && e.shipped; }));
        // A shipped preset equal to the defaults would change nothing, so that counts as a
        // failure.
        EXPECT_NE(presets::load(name), Settings{});
    }
    EXPECT_TRUE(presets::load("denoise-only").denoise);
    EXPECT_TRUE(presets::load("natural-deep").keepFormants);
    EXPECT_TRUE(presets::load("natural-high").keepFormants);
    EXPECT_FALSE(presets::remove("robot"));  // shipped: nothing to delete

    presets::save("robot", everyFieldSet());
    EXPECT_EQ(presets::load("robot"), everyFieldSet());
    // Removes the user's file only; with it gone, the same name reaches the shipped preset again.
    EXPECT_TRUE(presets::remove("robot"));
    EXPECT_EQ(presets::load("robot").effectId, 4) << "the shipped robot is back";
    // An unknown name is a usage mistake, unlike a damaged file.
    EXPECT_THROW(presets::load("nothing-here"), UsageError);
}

}  // namespace
}  // namespace control
