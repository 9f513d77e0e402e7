// A small VST 2.4 host: loads a plug-in file, answers the host callback, drives the dispatcher
// and the process callbacks. It speaks to a plug-in only through the binary interface.
//
//   host::Module module("VSTVelothrix.so");          // dlopen
//   host::Plugin plugin(module);                       // entry point, checks the record
//   plugin.open(); plugin.setSampleRate(48000); plugin.setBlockSize(480); plugin.resume();
//   plugin.processMono(input, output, 480);            // any length, run in host blocks
//   plugin.close();                                    // or let the destructor do it
//
// Errors (file not loadable, no entry point, entry refused, not a VST 2.4 record) throw
// host::HostError with a message fit for a user. A Plugin must not outlive its Module.
#pragma once

#include <VstAbi.h>

#include <cstddef>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A loaded plug-in file. Movable; unloads on destruction.
class Module {
public:
    explicit Module(const std::string& path);
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The exported entry of that name, or null.
    VstPluginEntryProc entry(const char* symbol) const;
    // The entry a host would pick: VSTPluginMain, else main, else MAIN; null when none.
    VstPluginEntryProc defaultEntry() const;
    const std::string& path() const { return filePath; }

private:
    void* handle = nullptr;
    std::string filePath;
};

struct HostOptions {
    // What the host callback answers to audioMasterVersion; 0 makes a plug-in refuse to load.
    VstIntPtr versionAnswer = kVstVersion;
    // Entry symbol to call; null picks Module::defaultEntry().
    const char* entrySymbol = nullptr;
};

// One plug-in instance. Dispatcher calls and close belong to one control thread; process calls
// to one audio thread, never while resume or close runs (as the interface requires).
class Plugin {
public:
    explicit Plugin(const Module& module, HostOptions options = {});
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Calls the entry point with this host's callback and answers what it returns (null when
    // refused), without any check: for probing a module. The callback answers as `options` say.
    static AEffect* callEntry(VstPluginEntryProc entry, HostOptions options = {});

    // The plug-in's record; null after close().
    AEffect* effect() const { return aeffect; }

    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr, float opt = 0.0f);

    void open() { dispatch(effOpen); }
    void setSampleRate(float sampleRateHz) { dispatch(effSetSampleRate, 0, 0, nullptr, sampleRateHz); }
    void setBlockSize(VstInt32 maxFrames);
    void resume() { dispatch(effMainsChanged, 0, 1); }
    void suspend() { dispatch(effMainsChanged, 0, 0); }

    // A text query (effGetEffectName, effGetParamName, ...): the answer up to its first zero.
    std::string text(VstInt32 opcode, VstInt32 index = 0);
    std::string effectName() { return text(effGetEffectName); }
    std::string vendorString() { return text(effGetVendorString); }
    std::string productString() { return text(effGetProductString); }
    std::string programName() { return text(effGetProgramName); }
    void setProgramName(const std::string& name);
    std::string parameterName(VstInt32 index) { return text(effGetParamName, index); }

    void setParameter(VstInt32 index, float value);
    float getParameter(VstInt32 index);

    // audio thread: one host block, channel arrays as the interface passes them.
    void processReplacing(float** inputs, float** outputs, VstInt32 frames);
    void processDoubleReplacing(double** inputs, double** outputs, VstInt32 frames);

    // Mono convenience for one-in/one-out plug-ins: runs `input` through in blocks of at most
    // the size given to setBlockSize (480 before that), writing `output` (same length). The
    // input is copied first, since a plug-in may use its input buffer as working storage.
    void processMono(std::span<const float> input, std::span<float> output);

    // effClose, after a suspend when the plug-in is still resumed, as hosts do; answers what the
    // plug-in answered to effClose (1 for a VST 2.4 effect). Idempotent.
    VstIntPtr close();

    // Opcodes the plug-in sent to the host callback, in order (for checks and diagnostics).
    std::vector<VstInt32> callbackOpcodes() const;

private:
    static VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                              void* ptr, float opt);
    VstIntPtr answer(VstInt32 opcode);

    HostOptions options;
    AEffect* aeffect = nullptr;
    VstInt32 blockFrames = 480;
    bool resumed = false;
    std::vector<float> inScratch;
    std::vector<float> outScratch;
    mutable std::mutex logLock;
    std::vector<VstInt32> seenOpcodes;
};

}  // namespace host
