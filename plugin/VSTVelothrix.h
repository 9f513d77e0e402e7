// The effect a VST 2.4 host sees: identity, one program, one do-nothing parameter, and the audio
// callbacks, all a thin shell over one MinimalAPO engine that lives as long as the effect.
// Dispatcher operations run on the host control thread, processReplacing on the audio thread;
// the host never runs both at once for the lifecycle calls (resume, close).
#pragma once

#include <AudioEffectX.h>
#include <BaseAudioProcessingObject.h>

#include <atomic>

class MinimalAPO;
class VSTVelothrixGUI;

class VSTVelothrix : public AudioEffectX {
public:
    static constexpr VstInt32 largestBlockFrames = 480;

    // host control thread
    explicit VSTVelothrix(audioMasterCallback master);
    // host control thread
    ~VSTVelothrix() override;

    // host control thread
    void resume() override;
    // host control thread
    void suspend() override;
    // host control thread: while resumed, a new rate takes effect at once.
    void setSampleRate(float rate) override;

    // audio thread
    void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override;
    // audio thread
    void processDoubleReplacing(double** inputs, double** outputs, VstInt32 sampleFrames) override;

    // host control thread
    void setProgramName(char* name) override;
    void getProgramName(char* name) override;
    void getParameterName(VstInt32 index, char* text) override;
    void getParameterLabel(VstInt32 index, char* label) override;
    void getParameterDisplay(VstInt32 index, char* text) override;
    bool getEffectName(char* name) override;
    bool getProductString(char* text) override;
    bool getVendorString(char* text) override;
    VstInt32 getVendorVersion() override;
    // any thread: our own hosts' queries (wire::query); every other index answers 0.
    VstIntPtr vendorSpecific(VstInt32 index, VstIntPtr value, void* ptr, float opt) override;

private:
    char programName[kVstMaxProgNameLen + 1] = {};
    MinimalAPO* engine = nullptr;
    APO_CONNECTION_PROPERTY* inputConnection = nullptr;
    APO_CONNECTION_PROPERTY* outputConnection = nullptr;
    VSTVelothrixGUI* gui = nullptr;
    // Set by resume when the host's rate was a format the engine takes. While false, blocks
    // are copied through here and never reach an engine that holds no (or an outdated) format.
    // Atomic because a host's audio thread reads it; hosts do not process during resume.
    std::atomic<bool> formatInForce{false};
    // Between a resume and the next suspend (host control thread only).
    bool resumed = false;
    static_assert(std::atomic<bool>::is_always_lock_free);
};
