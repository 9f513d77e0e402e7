// A minimal plug-in file for the host library's tests, built three ways: a working effect that
// marks each block with its length, one whose entry answers no VST record, and one with no entry.
#include <VstAbi.h>

#include <cstring>
#include <new>

#ifndef FIXTURE_NO_ENTRY
namespace {

struct Fixture {
    AEffect effect{};
    audioMasterCallback host = nullptr;
};

VstIntPtr VSTCALLBACK dispatch(AEffect* e, VstInt32 opcode, VstInt32 /*index*/, VstIntPtr /*value*/, void* ptr,
                               float /*opt*/) {
    auto* fixture = static_cast<Fixture*>(e->object);
    switch (opcode) {
        case effClose: delete fixture; return 1;
        case effGetEffectName: std::strcpy(static_cast<char*>(ptr), "Fixture"); return 1;
        case effMainsChanged:
            // Calls back with its own record, as plug-ins do after the entry call.
            return fixture->host(e, audioMasterIdle, 0, 0, nullptr, 0.0f);
        default: return 0;
    }
}

// Writes the block's length plus the input into the output and then spoils the input, as a
// plug-in that uses its input as working storage may.
void VSTCALLBACK processReplacing(AEffect* /*e*/, float** inputs, float** outputs, VstInt32 frames) {
    for (VstInt32 i = 0; i < frames; ++i) {
        outputs[0][i] = static_cast<float>(frames) + inputs[0][i];
        inputs[0][i] = -1.0f;
    }
}

void VSTCALLBACK accumulate(AEffect*, float**, float**, VstInt32) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) AEffect* VSTCALLBACK VSTPluginMain(audioMasterCallback host) {
    if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) {
        return nullptr;
    }
#ifdef FIXTURE_BAD_MAGIC
    // A host never closes what is no VST record, so it must not need closing.
    static Fixture unclosed;
    Fixture* fixture = &unclosed;
#else
    auto* fixture = new Fixture;
#endif
    fixture->host = host;
    AEffect& e = fixture->effect;
#ifdef FIXTURE_BAD_MAGIC
    e.magic = vstFourCC('N', 'o', 'p', 'e');
#else
    e.magic = kEffectMagic;
#endif
    e.dispatcher = &dispatch;
    e.process = &accumulate;
    e.processReplacing = &processReplacing;
    e.numInputs = 1;
    e.numOutputs = 1;
    e.flags = effFlagsCanReplacing;
    e.object = fixture;
    e.uniqueID = vstFourCC('F', 'i', 'x', 't');
    return &e;
}
#else
extern "C" __attribute__((visibility("default"))) int notAnEntry() { return 0; }
#endif
