// The command-line names are an interface of the control application: each must keep its id.
#include <EffectTable.h>

#include <gtest/gtest.h>

// Checks the effect table in both directions: a name must lead to the entry with the listed id,
// and that id must lead back to the same entry.
TEST(EffectsTable, EveryCommandLineNameMapsToItsId) {
    struct Case {
        const char* name;
        int id;
    };
    const Case cases[] = {
        {"ring-modulation", 4},      {"pitch-down-3", 5},
        {"pitch-up-4", 6},           {"pitch-up-8", 7},
        {"pitch-up-12", 8},          {"reverse-chunks", 9},
        {"pitch-sweep", 10},         {"slow-pitch-sweep", 11},
        {"fast-pitch-sweep", 12},    {"alternating-pitch", 13},
        {"custom-pitch", 14},        {"fixed-echo", 15},
        {"half-wave-rectifier", 16}, {"mute", 17},
        {"effect-chain", 20},
    };
    // With equal sizes and every listed name found, an effect added to the table fails here until
    // it is listed too.
    ASSERT_EQ(std::size(cases), wire::effectTable.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wire::EffectInfo* byName = wire::findEffect(std::string_view{c.name});
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(static_cast<int>(byName->id), c.id);
        // Compares pointers, so a second entry with equal contents would not pass.
        EXPECT_EQ(wire::findEffect(static_cast<std::uint8_t>(c.id)), byName);
        EXPECT_FALSE(byName->description.empty());
    }
    // Names match exactly: a different case, a mere prefix or a trailing space finds nothing.
    for (const char* unknown : {"", "Mute", "pitch-up", "mute ", "none"}) {
        EXPECT_EQ(wire::findEffect(std::string_view{unknown}), nullptr) << unknown;
    }
    // Covers the gap between 17 and 20, the neighbours of the used ids and the ends of the byte
    // range.
    for (int id : {0, 1, 2, 3, 18, 19, 21, 127, 128, 255}) {
        EXPECT_EQ(wire::findEffect(static_cast<std::uint8_t>(id)), nullptr) << id;
    }
}
