/*
 * Connects the plain C record a host holds to a C++ object. The constructor fills the record with
 * static entry points and stores the object's address in it; apart from the empty processClass,
 * those entry points cast that address back and make a virtual call. Control requests pass through
 * dispatcher, which picks a method by opcode, while audio and parameter calls skip it. The record
 * is a member of the object, so once effClose has deleted the object the host must not touch the
 * record again.
 */
#include "AudioEffect.h"

#include "AEffEditor.h"

// Record fields not assigned here, such as initialDelay, stay zero because the header
// value-initialises cEffect. A derived constructor runs afterwards and can adjust the id, channel
// counts and flags through the protected setters.
AudioEffect::AudioEffect(audioMasterCallback master, VstInt32 programs, VstInt32 params)
    : audioMaster(master), numPrograms(programs), numParams(params) {
    cEffect.magic = kEffectMagic;
    cEffect.dispatcher = &dispatchEffectClass;
    cEffect.process = &processClass;
    cEffect.setParameter = &setParameterClass;
    cEffect.getParameter = &getParameterClass;
    cEffect.numPrograms = programs;
    cEffect.numParams = params;
    cEffect.numInputs = 1;
    cEffect.numOutputs = 2;
    cEffect.flags = 0;
    cEffect.ioRatio = 1.0f;
    // Must hold an AudioEffect pointer, the exact type the static entry points cast back from
    // void*. A derived pointer stored here could yield a wrong address under multiple inheritance.
    cEffect.object = this;
    cEffect.uniqueID = vstFourCC('N', 'o', 'E', 'f');
    cEffect.version = 1;
    cEffect.processReplacing = &processReplacingClass;
    cEffect.processDoubleReplacing = &processDoubleReplacingClass;
}

AudioEffect::~AudioEffect() { delete editor; }

// Changes only the bits in the mask: flags 0x10 with mask 0x01 becomes 0x11 when set and 0x10
// again when cleared.
void AudioEffect::setFlag(VstInt32 flag, bool state) {
    if (state) {
        cEffect.flags |= flag;
    } else {
        cEffect.flags &= ~flag;
    }
}

void AudioEffect::setEditor(AEffEditor* newEditor) {
    editor = newEditor;
    setFlag(effFlagsHasEditor, editor != nullptr);
}

// Out-of-range numbers leave the current program unchanged. With four programs, 0 to 3 are
// accepted and 4 or -1 is ignored; with none, curProgram stays 0.
void AudioEffect::setProgram(VstInt32 program) {
    if (program >= 0 && program < numPrograms) {
        curProgram = program;
    }
}

// The meaning of index, value, ptr and opt depends on the opcode. Zero is both the plain
// acknowledgement and the answer to an unhandled opcode, so a caller can't tell them apart.
VstIntPtr AudioEffect::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    // Hosts are known to query names with odd buffers; a null one gets no answer instead of a crash.
    auto* text = static_cast<char*>(ptr);
    switch (opcode) {
        case effOpen: open(); return 0;
        case effClose: close(); return 0;
        case effSetProgram: setProgram(static_cast<VstInt32>(value)); return 0;
        case effGetProgram: return getProgram();
        case effSetProgramName:
            if (text != nullptr) {
                setProgramName(text);
            }
            return 0;
        case effGetProgramName:
            if (text != nullptr) {
                getProgramName(text);
            }
            return 0;
        case effGetParamLabel:
            if (text != nullptr) {
                getParameterLabel(index, text);
            }
            return 0;
        case effGetParamDisplay:
            if (text != nullptr) {
                getParameterDisplay(index, text);
            }
            return 0;
        case effGetParamName:
            if (text != nullptr) {
                getParameterName(index, text);
            }
            return 0;
        // The rate arrives in opt because it is a float; the block size below arrives in value.
        case effSetSampleRate: setSampleRate(opt); return 0;
        case effSetBlockSize: setBlockSize(static_cast<VstInt32>(value)); return 0;
        case effMainsChanged:
            if (value == 0) {
                suspend();
            } else {
                resume();
            }
            return 0;
        case effEditGetRect:
            if (editor != nullptr) {
                return editor->getRect(static_cast<ERect**>(ptr)) ? 1 : 0;
            }
            return 0;
        case effEditOpen:
            if (editor != nullptr) {
                return editor->open(ptr) ? 1 : 0;
            }
            return 0;
        case effEditClose:
            if (editor != nullptr) {
                editor->close();
            }
            return 0;
        case effEditIdle:
            if (editor != nullptr) {
                editor->idle();
            }
            return 0;
        case effIdentify: return vstFourCC('N', 'v', 'E', 'f');
        // Here ptr is where getChunk stores the address of its data, and its result goes back as
        // the answer. A non-zero index selects the preset form.
        case effGetChunk:
            if (ptr == nullptr) {
                return 0;
            }
            return getChunk(static_cast<void**>(ptr), index != 0);
        // Unlike effGetChunk, a null ptr is passed on, so an override must handle null data and
        // check the size itself.
        case effSetChunk: return setChunk(ptr, static_cast<VstInt32>(value), index != 0);
        default: return 0;
    }
}

// host control thread
VstIntPtr VSTCALLBACK AudioEffect::dispatchEffectClass(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                                       void* ptr, float opt) {
    if (e == nullptr || e->object == nullptr) {
        return 0;
    }
    auto* effect = static_cast<AudioEffect*>(e->object);
    // close() runs first, while the whole derived object still exists. The delete follows even if
    // close() threw, since the host gives up the effect either way. Nothing may read e or effect
    // after it.
    if (opcode == effClose) {
        try {
            effect->dispatcher(opcode, index, value, ptr, opt);
        } catch (...) {}
        delete effect;
        return 1;
    }
    try {
        return effect->dispatcher(opcode, index, value, ptr, opt);
    } catch (...) {
        return 0;
    }
}

// The deprecated accumulating entry does nothing: hosts call it only for effects without
// effFlagsCanReplacing, and it stays distinct from processReplacing so no host mistakes the two.
// audio thread
void VSTCALLBACK AudioEffect::processClass(AEffect* /*e*/, float** /*inputs*/, float** /*outputs*/,
                                           VstInt32 /*sampleFrames*/) {}

// audio thread
void VSTCALLBACK AudioEffect::processReplacingClass(AEffect* e, float** inputs, float** outputs,
                                                    VstInt32 sampleFrames) {
    if (e == nullptr || e->object == nullptr) {
        return;
    }
    // An exception ends the block early, leaving in the output buffers whatever had been written
    // by then.
    try {
        static_cast<AudioEffect*>(e->object)->processReplacing(inputs, outputs, sampleFrames);
    } catch (...) {}
}

// audio thread
void VSTCALLBACK AudioEffect::processDoubleReplacingClass(AEffect* e, double** inputs, double** outputs,
                                                          VstInt32 sampleFrames) {
    if (e == nullptr || e->object == nullptr) {
        return;
    }
    try {
        static_cast<AudioEffect*>(e->object)->processDoubleReplacing(inputs, outputs, sampleFrames);
    } catch (...) {}
}

// any thread
void VSTCALLBACK AudioEffect::setParameterClass(AEffect* e, VstInt32 index, float value) {
    if (e == nullptr || e->object == nullptr) {
        return;
    }
    try {
        static_cast<AudioEffect*>(e->object)->setParameter(index, value);
    } catch (...) {}
}

// any thread
float VSTCALLBACK AudioEffect::getParameterClass(AEffect* e, VstInt32 index) {
    if (e == nullptr || e->object == nullptr) {
        return 0.0f;
    }
    try {
        return static_cast<AudioEffect*>(e->object)->getParameter(index);
    } catch (...) {
        return 0.0f;
    }
}
