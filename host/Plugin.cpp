/*
 * Loads a VST 2.4 plug-in library, starts it through its entry point and drives the record it
 * answers. Module owns the library handle, while Plugin owns the running record and sends it every
 * call. The record's functions live inside the library, so a Module must stay loaded until the
 * Plugins started from it have closed. Calls back from the plug-in arrive at one static function,
 * which finds the right Plugin through the record's resvd1 field or, while the entry point is
 * still running, through a thread-local context.
 */
#include "Plugin.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

namespace host {

namespace {

// The entry call happens before the record exists, so the callback finds its host here.
struct EntryContext {
    const HostOptions* options = nullptr;
    Plugin* plugin = nullptr;
};
// Per thread, so that plug-ins being started on different threads at once do not see each other's
// options.
thread_local EntryContext entering;

// Loading a file and finding an export, the platform's way.
#ifdef _WIN32
void* loadLibrary(const std::string& path, std::string& why) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        why = "Windows error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(module);
}
void unloadLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
void* findSymbol(void* handle, const char* symbol) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), symbol));
}
#else
void* loadLibrary(const std::string& path, std::string& why) {
    // RTLD_LOCAL keeps the plug-in's symbols from resolving against another plug-in's.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        // dlerror may answer null, which a std::string must not be assigned from.
        why = error != nullptr ? error : "unknown error";
    }
    return handle;
}
void unloadLibrary(void* handle) { dlclose(handle); }
void* findSymbol(void* handle, const char* symbol) { return dlsym(handle, symbol); }
#endif

}  // namespace

Module::Module(const std::string& path) : filePath(path) {
    std::string why;
    handle = loadLibrary(path, why);
    if (handle == nullptr) {
        throw HostError("cannot load plug-in " + path + ": " + why);
    }
}

Module::~Module() {
    if (handle != nullptr) {
        unloadLibrary(handle);
    }
}

// The source is left with a null handle, so its destructor unloads nothing and the library is
// released once.
Module::Module(Module&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), filePath(std::move(other.filePath)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        // The library held so far goes first; entry points obtained from it are invalid
        // afterwards.
        if (handle != nullptr) {
            unloadLibrary(handle);
        }
        handle = std::exchange(other.handle, nullptr);
        filePath = std::move(other.filePath);
    }
    return *this;
}

VstPluginEntryProc Module::entry(const char* symbol) const {
    if (handle == nullptr || symbol == nullptr) {
        return nullptr;
    }
    void* address = findSymbol(handle, symbol);
    return reinterpret_cast<VstPluginEntryProc>(address);
}

VstPluginEntryProc Module::defaultEntry() const {
    // The order decides: a library exporting both VSTPluginMain and main is started through
    // VSTPluginMain.
    for (const char* name : {"VSTPluginMain", "main", "MAIN"}) {
        if (auto found = entry(name)) {
            return found;
        }
    }
    return nullptr;
}

// Runs the entry point without a Plugin around it and hands back the raw answer, null included,
// unchecked and still open. With no plugin in the context, callbacks get the version from
// entryOptions and are not logged.
AEffect* Plugin::callEntry(VstPluginEntryProc entryProc, HostOptions entryOptions) {
    if (entryProc == nullptr) {
        return nullptr;
    }
    // Saved and put back rather than cleared, so that an entry call nested inside another on this
    // thread leaves the outer one its context.
    EntryContext saved = entering;
    entering = EntryContext{&entryOptions, nullptr};
    AEffect* result = entryProc(&hostCallback);
    entering = saved;
    return result;
}

Plugin::Plugin(const Module& module, HostOptions hostOptions) : options(hostOptions) {
    VstPluginEntryProc entryProc =
        options.entrySymbol != nullptr ? module.entry(options.entrySymbol) : module.defaultEntry();
    if (entryProc == nullptr) {
        throw HostError(module.path() + " is not a VST 2.4 plug-in: it exports no entry point");
    }
    EntryContext saved = entering;
    entering = EntryContext{&options, this};
    AEffect* result = entryProc(&hostCallback);
    entering = saved;
    if (result == nullptr) {
        throw HostError("the plug-in " + module.path() + " refused to start");
    }
    if (result->magic != kEffectMagic || result->dispatcher == nullptr) {
        // Not ours to close: the record is not a VST record.
        throw HostError(module.path() + " is not a VST 2.4 plug-in: its entry point answered no VST record");
    }
    aeffect = result;
    // From here on callbacks find this object from any thread. The record keeps its address, so
    // the object must not move while the record is open.
    aeffect->resvd1 = reinterpret_cast<VstIntPtr>(this);
    if (aeffect->processReplacing == nullptr || (aeffect->flags & effFlagsCanReplacing) == 0) {
        // The destructor does not run for a constructor that throws, so the record is closed by
        // hand.
        close();
        throw HostError(module.path() + " cannot process in place of its input (no replacing process)");
    }
}

Plugin::~Plugin() { close(); }

// Suspends a resumed plug-in before closing it. A second call finds no record and answers 0, so an
// explicit close followed by the destructor is fine.
VstIntPtr Plugin::close() {
    if (aeffect == nullptr) {
        return 0;
    }
    if (resumed) {
        dispatch(effMainsChanged, 0, 0);
    }
    // Cleared before effClose is sent, so that anything re-entering this object during the close
    // finds no record and cannot close it twice.
    AEffect* closing = std::exchange(aeffect, nullptr);
    return closing->dispatcher(closing, effClose, 0, 0, nullptr, 0.0f);
}

VstIntPtr Plugin::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    if (aeffect == nullptr) {
        return 0;
    }
    // Sent straight on, effClose would leave aeffect pointing at a closed record, which the
    // destructor would then close again.
    if (opcode == effClose) {
        return close();
    }
    if (opcode == effMainsChanged) {
        resumed = value != 0;
    }
    return aeffect->dispatcher(aeffect, opcode, index, value, ptr, opt);
}

void Plugin::setBlockSize(VstInt32 maxFrames) {
    // A size of zero or less still reaches the plug-in but is not kept, because processMono
    // advances by blockFrames and a step of 0 would never end.
    if (maxFrames > 0) {
        blockFrames = maxFrames;
    }
    dispatch(effSetBlockSize, 0, maxFrames);
}

std::string Plugin::text(VstInt32 opcode, VstInt32 index) {
    // Hosts hand out generous buffers; a plug-in that writes past its limit is caught by tests
    // that look at the bytes themselves.
    char buffer[256] = {};
    dispatch(opcode, index, 0, buffer);
    // Bounds the result to 255 characters even if the plug-in left no terminator. An opcode it
    // ignores gives an empty string, as the buffer starts zeroed.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

void Plugin::setProgramName(const std::string& name) {
    // The dispatcher takes a non-const pointer, so the plug-in gets a writable copy of its own.
    std::vector<char> copy(name.begin(), name.end());
    copy.push_back('\0');
    dispatch(effSetProgramName, 0, 0, copy.data());
}

void Plugin::setParameter(VstInt32 index, float value) {
    if (aeffect != nullptr && aeffect->setParameter != nullptr) {
        aeffect->setParameter(aeffect, index, value);
    }
}

float Plugin::getParameter(VstInt32 index) {
    if (aeffect != nullptr && aeffect->getParameter != nullptr) {
        return aeffect->getParameter(aeffect, index);
    }
    return 0.0f;
}

void Plugin::processReplacing(float** inputs, float** outputs, VstInt32 frames) {
    // The function pointer needs no check here, since the constructor refuses a record without
    // one.
    if (aeffect != nullptr) {
        aeffect->processReplacing(aeffect, inputs, outputs, frames);
    }
}

void Plugin::processDoubleReplacing(double** inputs, double** outputs, VstInt32 frames) {
    if (aeffect != nullptr && aeffect->processDoubleReplacing != nullptr) {
        aeffect->processDoubleReplacing(aeffect, inputs, outputs, frames);
    }
}

// Feeds the input through in blocks of at most blockFrames: with 512, 1200 samples go as 512, 512
// and 176. Only one channel pointer is passed each way, so the plug-in must use no more than one
// input and one output.
void Plugin::processMono(std::span<const float> input, std::span<float> output) {
    if (output.size() != input.size()) {
        throw HostError("processMono: input and output differ in length");
    }
    const auto block = static_cast<std::size_t>(blockFrames);
    inScratch.resize(block);
    outScratch.resize(block);
    for (std::size_t start = 0; start < input.size(); start += block) {
        const std::size_t frames = std::min(block, input.size() - start);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), frames, inScratch.begin());
        float* in = inScratch.data();
        float* out = outScratch.data();
        processReplacing(&in, &out, static_cast<VstInt32>(frames));
        std::copy_n(outScratch.begin(), frames, output.begin() + static_cast<std::ptrdiff_t>(start));
    }
}

std::vector<VstInt32> Plugin::callbackOpcodes() const {
    // Callbacks may append from other threads meanwhile, so the caller gets a copy made under the
    // lock.
    std::lock_guard<std::mutex> guard(logLock);
    return seenOpcodes;
}

// Logs each opcode in order of arrival, repeats included, and answers 0 to all but the version
// question.
VstIntPtr Plugin::answer(VstInt32 opcode) {
    {
        std::lock_guard<std::mutex> guard(logLock);
        seenOpcodes.push_back(opcode);
    }
    return opcode == audioMasterVersion ? options.versionAnswer : 0;
}

// any thread
VstIntPtr VSTCALLBACK Plugin::hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 /*index*/, VstIntPtr /*value*/,
                                           void* /*ptr*/, float /*opt*/) {
    Plugin* plugin = nullptr;
    if (effect != nullptr && effect->resvd1 != 0) {
        plugin = reinterpret_cast<Plugin*>(effect->resvd1);
    } else if (entering.plugin != nullptr) {
        plugin = entering.plugin;
    }
    if (plugin != nullptr) {
        return plugin->answer(opcode);
    }
    // Reached with options set only during callEntry, which has no Plugin to ask.
    if (entering.options != nullptr && opcode == audioMasterVersion) {
        return entering.options->versionAnswer;
    }
    // No host is known here, for instance when a thread started by the entry point calls back
    // before resvd1 is set.
    return opcode == audioMasterVersion ? kVstVersion : 0;
}

}  // namespace host
