// Settings from the page's JSON: a patch changes only what it names, and what the wire cannot
// carry is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/SettingsJson.h"
#include "settings/UsageError.h"
#include "support/SettingsSupport.h"

namespace control {
namespace {

// Every patch is applied to everyFieldSet() and the whole result is compared, so a field reset
// without being named shows up. Each expected function edits its own copy of that base.
TEST(SettingsJson, APatchChangesOnlyWhatItNames) {
    const Settings base = everyFieldSet();
    const struct {
        const char* json;
        Settings (*expected)(Settings);
    } cases[] = {
        {R"({"effect": "mute"})",
         [](Settings s) {
             s.effectId = 17;
             return s;
         }},
        {R"({"chain": ["pitch-up-4"]})",
         [](Settings s) {
             // A chain replaces all four slots: one name fills the first and the rest become 0,
             // whatever the base held.
             s.effectId = 20;
             s.slots = {6, 0, 0, 0};
             return s;
         }},
        {R"({"bypass": false, "bassDb": 2.5})",
         [](Settings s) {
             // The page sends bypass, the settings store its opposite.
             s.enabled = true;
             // Stored in half decibels: 2.5 dB becomes 5.
             s.bassHalfDb = 5;
             return s;
         }},
        {R"({"keepFormants": false, "formantShift": 2.5})",
         [](Settings s) {
             s.keepFormants = false;
             s.formantShiftHalfSt = 5;
             return s;
         }},
        {R"({"gate": 0, "delay": "comb"})",
         [](Settings s) {
             // Zero is a named value here, not the same as leaving the key out.
             s.gateThousandths = 0;
             s.delayMode = 3;
             return s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(applyPatch(base, settingsPatchFromJson(nlohmann::json::parse(c.json), false)), c.expected(base));
    }
    // The refusal comes from settingsPatchFromJson, before anything is applied. Among the cases
    // are five names for four slots, a bare string as chain, and 1 where a boolean is needed.
    for (const char* refused :
         {R"({"effect": 100})", R"({"effect": "warp"})", R"({"customPitch": 25})", R"({"injectGain": -0.1})",
          R"({"trebleDb": 64})", R"({"chain": "mute"})", R"({"formantShift": 13})", R"({"keepFormants": 1})",
          R"({"chain": ["mute", "mute", "mute", "mute", "mute"]})", R"([])"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(settingsPatchFromJson(nlohmann::json::parse(refused), false), UsageError);
    }
}

}  // namespace
}  // namespace control
