#include "SettingsDecoder.h"

#include "SettingsLayout.h"

#include <MinimalAPO.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace wire::settings;
constexpr auto relaxed = std::memory_order_relaxed;

UINT8 flag(BYTE value) { return value != 0 ? flagOn : flagOff; }

float toneGainDb(BYTE value) { return static_cast<float>(static_cast<INT8>(value)) * toneGainDbPerStep; }

bool reaches(INT32 length, std::size_t offset) { return static_cast<std::size_t>(length) >= lengthReaching(offset); }

// The noise suppression stage keeps these counts across several steps of one block, so the
// decoder only asks for the reset; the audio thread performs it at the start of a block.
void storeSwitch(MinimalAPO& engine, std::atomic<UINT8>& field, BYTE value) {
    const UINT8 next = flag(value);
    if (next != field.load(relaxed)) engine.nsResetRequest.store(1, relaxed);
    field.store(next, relaxed);
}

// Every settings message sets both, so a peer that knows nothing of the extension turns them off.
void applyExtension(MinimalAPO& engine, const BYTE* body, INT32 length) {
    bool keep = keepFormantsDefault;
    INT8 steps = formantShiftStepsDefault;
    if (reaches(length, formantShiftAt) && body[extensionMarkerAt] == extensionMarker[0] &&
        body[extensionMarkerAt + 1] == extensionMarker[1]) {
        keep = (body[extensionFlagsAt] & keepFormantsFlag) != 0;
        steps = std::clamp(static_cast<INT8>(body[formantShiftAt]), static_cast<INT8>(-formantShiftStepsLimit),
                           formantShiftStepsLimit);
    }
    engine.keepFormants.store(keep ? flagOn : flagOff, relaxed);
    engine.formantShiftSteps.store(steps, relaxed);
}

}  // namespace

// link thread
void applySettings(MinimalAPO& engine, const BYTE* body, INT32 length) {
    if (length < 1) return;

    const BYTE id = body[effectIdAt];
    engine.effectId.store(id, relaxed);

    // A message too short to hold the pitch keeps the previous one rather than reading past it.
    // The value is stored as sent: the effect stage alone decides what a shifter can take.
    if (carriesCustomPitch(id) && reaches(length, customPitchAt + customPitchBytes - 1)) {
        float semitones = 0.0f;
        std::memcpy(&semitones, body + customPitchAt, sizeof semitones);
        engine.customPitch.store(semitones, relaxed);
    }

    if (reaches(length, injectGainAt) && body[injectGainAt] <= injectGainMaxByte) {
        engine.injectGain.store(static_cast<float>(body[injectGainAt]) / injectGainStepsPerUnit, relaxed);
    }
    if (reaches(length, delayModeAt)) engine.delayMode.store(body[delayModeAt], relaxed);
    if (reaches(length, gateThresholdAt)) {
        engine.gateThreshold.store(static_cast<float>(body[gateThresholdAt]) / gateThresholdStepsPerUnit, relaxed);
    }
    if (reaches(length, injectBeforeEffectAt))
        engine.injectBeforeEffect.store(flag(body[injectBeforeEffectAt]), relaxed);
    for (std::size_t slot = 0; slot < slotCount; ++slot) {
        if (reaches(length, slotEffectIdsAt + slot))
            engine.slotEffectIds[slot].store(body[slotEffectIdsAt + slot], relaxed);
    }
    if (reaches(length, dryMixAt)) engine.dryMix.store(flag(body[dryMixAt]), relaxed);

    if (reaches(length, noiseSuppressionAt)) {
        // The states exist before the stage can see the switch on.
        if (flag(body[noiseSuppressionAt]) != 0) engine.prepareDenoiser();
        storeSwitch(engine, engine.noiseSuppression, body[noiseSuppressionAt]);
        if (reaches(length, engineEnabledAt)) storeSwitch(engine, engine.engineEnabled, body[engineEnabledAt]);
        if (reaches(length, bassGainAt)) engine.bassGain.store(toneGainDb(body[bassGainAt]), relaxed);
        if (reaches(length, trebleGainAt)) engine.trebleGain.store(toneGainDb(body[trebleGainAt]), relaxed);
    }

    const double bassDb = engine.bassGain.load(relaxed);
    const double trebleDb = engine.trebleGain.load(relaxed);
    for (EffectBassTreble* filter : {&engine.bassTrebleLeft, &engine.bassTrebleRight}) {
        filter->bassDb.store(bassDb, relaxed);
        filter->trebleDb.store(trebleDb, relaxed);
    }

    if (reaches(length, audioExchangeAt)) engine.audioExchange.store(flag(body[audioExchangeAt]), relaxed);

    applyExtension(engine, body, length);
}
