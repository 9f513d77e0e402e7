// Key events the dispatcher hands to a registered editor. The modifier mask arrives as a float,
// which any host may fill with anything.
#include <AEffEditor.h>
#include <AudioEffectX.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Sends key-down and key-up opcodes through the effect's own dispatcher and checks what reaches
// the editor hooks. The recorder copies each key, as the hooks get it only by reference. It
// answers true for down and false for up, so the results 1 and 0 show that each opcode reached its
// own hook and that the answer came back.
class KeyRecorder : public AEffEditor {
public:
    bool onKeyDown(VstKeyCode& key) override {
        down.push_back(key);
        return true;
    }
    bool onKeyUp(VstKeyCode& key) override {
        up.push_back(key);
        return false;
    }
    std::vector<VstKeyCode> down;
    std::vector<VstKeyCode> up;
};

class BareEffect : public AudioEffectX {
public:
    explicit BareEffect(AEffEditor* keyEditor) : AudioEffectX(nullptr, 1, 1) { setEditor(keyEditor); }
    void processReplacing(float**, float**, VstInt32) override {}
};

TEST(EditorKeys, ModifierOutsideTheMaskRangeArrivesAsNone) {
    struct Case {
        float opt;
        unsigned char modifier;
    };
    // The fraction is dropped, so 3.7 arrives as 3, and -1 must give 0, not the 255 of a wrapped
    // byte. C++ leaves converting NaN or an out-of-range float to an integer undefined, so the
    // range has to be checked before the cast.
    const Case cases[] = {
        {0.0f, 0},
        {5.0f, 5},
        {255.0f, 255},
        {3.7f, 3},
        {256.0f, 0},
        {-1.0f, 0},
        {1e10f, 0},
        {-1e10f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
    };
    auto* recorder = new KeyRecorder;  // the effect deletes its editor
    BareEffect effect(recorder);
    AEffect* record = effect.getAeffect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opt);
        EXPECT_EQ(record->dispatcher(record, effEditKeyDown, 'a', 7, nullptr, c.opt), 1);
        EXPECT_EQ(record->dispatcher(record, effEditKeyUp, 'b', 300, nullptr, c.opt), 0);
        // back() on an empty vector is undefined, so a lost event must end the test here.
        ASSERT_FALSE(recorder->down.empty());
        ASSERT_FALSE(recorder->up.empty());
        EXPECT_EQ(recorder->down.back().modifier, c.modifier);
        EXPECT_EQ(recorder->up.back().modifier, c.modifier);
        EXPECT_EQ(recorder->down.back().character, 'a');
        EXPECT_EQ(recorder->down.back().virt, 7);
        // The key value is cut to a byte: 300 arrives as 44.
        EXPECT_EQ(recorder->up.back().virt, 300 % 256);
    }
}

}  // namespace
