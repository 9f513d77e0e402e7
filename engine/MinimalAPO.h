// MinimalAPO: the voice engine. One object owns every piece of audio state: the format it was
// initialised for, the effect buffers, the two tone filters, four pitch shifters, two noise
// suppressors, the two audio stores the control link fills and the link's pipe and thread
// handles. It is an audio processing object; the VST effect constructs it in zero-filled
// storage, runs initFormat on every resume and calls APOProcess for every block.
//
// Threads: construction, initFormat, LockForProcess and destruction on the host control
// thread; APOProcess on the audio thread; the control-link thread (link/) reads and writes the
// record directly. Fields the link thread writes while the audio thread reads them are relaxed
// atomics of their own width; the rest belongs to one thread at a time. The record's fields are
// public and in their fixed order because link/ works on them as free functions.
#pragma once

#include <windows.h>
#include <BaseAudioProcessingObject.h>

#include <SoundTouch.h>
#include <rnnoise.h>

#include <atomic>

#include <EffectTable.h>
#include <FrameKinds.h>

#include "BlockState.h"
#include "EffectBassTreble.h"
#include "FormantCorrector.h"

class MinimalAPO : public CBaseAudioProcessingObject, public IAudioSystemEffects, public INonDelegatingUnknown {
public:
    static constexpr int slotCount = static_cast<int>(wire::chainSlotCount);
    static constexpr UINT32 splitCapacityFrames = 10000;
    static constexpr UINT32 dryCapacitySamples = 10240;
    static constexpr UINT32 nsCapacitySamples = 4800;
    static constexpr UINT32 maxChannels = 16;  // what the pitch shifters accept
    // The custom pitch field holds whatever float the control application sent. Far beyond a few
    // octaves the shifter's rate change makes it spin for seconds per block (about +150
    // semitones) or read outside its buffers (about -300), so the effect stage, the one place
    // that rules on it, holds it to +-60 (+60 costs about a fifth of a core per slot).
    static constexpr float customPitchLimitSemitones = 60.0f;

    // The one registration record of the library; every engine's base points at it.
    static const APO_REG_PROPERTIES registrationProperties;

    // host control thread. The one way an engine is made, by the plug-in and by tests alike: in
    // storage zero-filled over the whole object. Released with delete (or its last Release).
    static MinimalAPO* create();
    static void* operator new(std::size_t size);
    static void operator delete(void* storage) noexcept;

    // host control thread
    MinimalAPO();
    // host control thread: stops the control link, releases everything the engine owns.
    ~MinimalAPO() override;

    MinimalAPO(const MinimalAPO&) = delete;
    MinimalAPO& operator=(const MinimalAPO&) = delete;

    // host control thread: prepares the engine for one format and starts the control link.
    // A format the pitch shifters refuse leaves the engine passing audio through.
    void initFormat(UINT32 sampleRateHz, UINT32 channels, UINT16 bits, UINT32 maxFrames);

    // True when a format fits the engine (1 to maxChannels channels, at the rates of FrameKinds.h).
    static bool formatSupported(UINT32 sampleRateHz, UINT32 channels);

    // audio thread
    void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections, APO_CONNECTION_PROPERTY** ppInputConnections,
                                      UINT32 u32NumOutputConnections,
                                      APO_CONNECTION_PROPERTY** ppOutputConnections) override;

    // host control thread
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                             UINT32 u32NumOutputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;

    // COM identity. The delegating operations forward to outerUnknown. (any thread)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** result) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The operations the engine answers itself (host control thread unless noted).
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* time) override;
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                     IAudioMediaType* pRequestedInputFormat,
                                                     IAudioMediaType** ppSupportedInputFormat) override;
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) override;  // any thread
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) override;  // any thread

    // Pipeline stages written in their own files. audio thread
    void applyEffect(int slot, UINT8 id, BlockState& block);
    void denoiseBlock(float* buffer, UINT32 frameCount);
    // link or host control thread: makes the denoiser's two states if they are not made yet,
    // before noise suppression is first switched on, so that an engine that never denoises
    // never makes them (nearly a megabyte an engine, set up for every channel of a render).
    // Until both are there the stage passes its blocks through.
    void prepareDenoiser() noexcept;

    // ---- the engine record, in its fixed order ----
    std::atomic<LONG> refCount{1};
    IUnknown* outerUnknown = nullptr;
    UINT32 maxFrameCount = 0;
    INT32 sineTableLength = 0;
    INT32 sinePhase[slotCount] = {};
    float* sineTable = nullptr;
    UINT32 channelCount = 0;
    float* reverseRecord = nullptr;
    float* reversePlay = nullptr;
    INT32 reverseLength = 0;
    INT32 reverseRecordPos[slotCount] = {};
    INT32 reversePlayPos[slotCount] = {};
    float* echoLine = nullptr;
    INT32 echoLineLength = 0;
    INT32 echoPos[slotCount] = {};
    float* delayBuffer = nullptr;
    INT32 delayPos = 0;
    INT32 delayBackPos = -1;
    std::atomic<INT32> delayMode{0};
    INT32 delayLength = 0;
    std::atomic<DenoiseState*> nsStateLeft{nullptr};
    std::atomic<DenoiseState*> nsStateRight{nullptr};
    std::atomic<float> trebleGain{0.0f};
    std::atomic<float> bassGain{0.0f};
    float splitLeft[splitCapacityFrames];  // scratch
    EffectBassTreble bassTrebleLeft;
    float splitRight[splitCapacityFrames];  // scratch
    EffectBassTreble bassTrebleRight;
    UINT32 sampleRate = 0;
    UINT16 bitsPerSample = 0;
    soundtouch::SoundTouch pitchShifters[slotCount];
    CRITICAL_SECTION injectLock;
    BYTE* injectBuffer = nullptr;  // mono f32, one sample per frame
    INT32 injectFill = 0;          // bytes, under injectLock
    CRITICAL_SECTION replaceLock;
    BYTE* replaceBuffer = nullptr;  // interleaved f32
    INT32 replaceFill = 0;          // bytes, under replaceLock
    std::atomic<UINT8> audioExchange{0};
    std::atomic<UINT8> effectId{0};
    std::atomic<float> gateThreshold{0.0f};
    UINT32 gateQuietBlocks = 0;
    std::atomic<float> injectGain{0.5f};
    float sweepPitch[slotCount] = {};
    float sweepStep[slotCount] = {};
    std::atomic<float> customPitch{0.0f};
    std::atomic<UINT8> injectBeforeEffect{0};
    INT32 togglePitch[slotCount] = {};
    BYTE sendFrame[wire::sendFrameBytes];  // scratch
    float dryBuffer[dryCapacitySamples];   // scratch
    std::atomic<UINT8> dryMix{0};
    std::atomic<UINT8> noiseSuppression{0};
    float nsInputBuffer[nsCapacitySamples];
    INT32 nsInputCount = 0;
    float nsOutputBuffer[nsCapacitySamples];
    INT32 nsOutputCount = 0;
    std::atomic<UINT8> linkRunning{0};
    std::atomic<UINT8> linkThreadActive{0};
    std::atomic<UINT8> slotEffectIds[slotCount] = {};
    std::atomic<UINT8> engineEnabled{0};
    HANDLE readPipe = INVALID_HANDLE_VALUE;
    // Opened and written by the link thread and by the audio exchange on the audio thread.
    std::atomic<HANDLE> writePipe{INVALID_HANDLE_VALUE};
    DWORD linkThreadId = 0;
    HANDLE linkThreadHandle = nullptr;

    // ---- block pipeline state beyond the record ----
    // Set by the settings decoder; APOProcess clears nsInputCount/nsOutputCount and the request
    // at the start of its next block, so a reset never lands inside a block.
    std::atomic<UINT8> nsResetRequest{0};
    // Set by initFormat when the format fits the engine; until then blocks are copied through.
    bool formatReady = false;
    // The pitch each slot's shifter was given in the last block, to tell a still pitch from a
    // moving one, and room for the frames a dropped backlog fades into. audio thread
    static constexpr UINT32 backlogFadeFrames = 256;
    double shifterPitch[slotCount] = {};
    float backlogFade[backlogFadeFrames * maxChannels];  // scratch
    // Frames at the start of the last block's output buffer that hold audio: the reported count,
    // or more while the audio exchange reports 0 frames of a processed block it still holds (a
    // recording application that sends nothing back). The VST shell silences the rest.
    // audio thread
    UINT32 outputAudibleFrames = 0;
    // Frames of the last processed block that came out of the effect stage (all of them when no
    // effect held any back), for a host that asks (wire::query::effectFrames). audio thread
    // writes, any thread reads.
    std::atomic<UINT32> effectFrames{0};

    // The formant settings of the settings message's extension. link thread writes, audio thread
    // reads.
    std::atomic<UINT8> keepFormants{0};
    std::atomic<INT8> formantShiftSteps{0};
    // The formant stage ahead of the effect, sized by initFormat; running while either setting
    // asks for it. audio thread
    FormantCorrector formantCorrector;
    bool formantRunning = false;

    // ---- control link hand-over (link/) ----
    // Token for writePipe: its holder alone opens, writes through or closes it. The audio
    // thread only tries it and skips its frame when the link thread holds it.
    std::atomic<UINT8> writePipeBusy{0};
    // Set by initFormat when the announced format changed: the link thread ends its connection
    // so that the next one announces the new format.
    std::atomic<UINT8> linkReconnect{0};
    // The format the link thread announces, packed by packLinkFormat; written by initFormat.
    std::atomic<UINT64> linkFormat{0};
    // An auto-reset event the link thread pauses on, so that it sleeps through its pauses in one
    // wait instead of waking every millisecond, and a stop still ends a pause at once.
    HANDLE linkWake = nullptr;
    // The audio thread's writes never wait: a frame the pipe has no room for in full leaves its
    // tail in sendFrame (sendPendingBytes from sendPendingAt), and the tail goes out before any
    // other frame. Owned by the writePipe token's holder.
    UINT32 sendPendingAt = 0;
    UINT32 sendPendingBytes = 0;
    // Processed-audio frames not sent because the pipe had no room or the link thread held it.
    // Written by the audio thread; any thread may read it.
    std::atomic<UINT32> exchangeFramesDropped{0};

private:
    // The engine's own IUnknown identity: a real IUnknown that forwards to the non-delegating
    // operations, so callers never invoke IUnknown methods through a differently typed object.
    class InnerUnknown final : public IUnknown {
    public:
        explicit InnerUnknown(MinimalAPO& engine) : owner(engine) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) override {
            return owner.NonDelegatingQueryInterface(iid, result);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return owner.NonDelegatingAddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return owner.NonDelegatingRelease(); }

    private:
        MinimalAPO& owner;
    };

public:
    IUnknown* identity() { return &innerUnknown; }

private:
    InnerUnknown innerUnknown{*this};

    void releaseFormatBuffers();

    // The block pipeline's stages, in the order APOProcess runs them. audio thread
    void takeNoiseResetRequest();
    void passThrough(BlockState& block);
    void denoiseStage(BlockState& block);
    void keepDry(BlockState& block);
    void injectEarlyStage(BlockState& block);
    void gateStage(BlockState& block);
    void effectStage(BlockState& block);
    bool formantStage(UINT8 effect, BlockState& block);
    void delayStage(BlockState& block);
    void exchangeStage(BlockState& block);
    void fillStage(BlockState& block);
    void injectLateStage(BlockState& block);
    void writeOutputRecord(BlockState& block);
    void bassTrebleStage(BlockState& block);
    void dryBlend(BlockState& block);
    bool injectionMix(float* target, UINT32 mixFrames, UINT32 blockFrames, UINT32 validFrames);
    std::size_t blockSamples(const BlockState& block) const;
};

static_assert(std::atomic<UINT8>::is_always_lock_free, "settings flags cross threads");
static_assert(std::atomic<INT8>::is_always_lock_free, "settings steps cross threads");
static_assert(std::atomic<INT32>::is_always_lock_free, "settings integers cross threads");
static_assert(std::atomic<LONG>::is_always_lock_free, "the reference count crosses threads");
static_assert(std::atomic<float>::is_always_lock_free, "settings floats cross threads");
static_assert(std::atomic<HANDLE>::is_always_lock_free, "the write pipe handle crosses threads");
static_assert(std::atomic<UINT64>::is_always_lock_free, "the announced format crosses threads");
static_assert(std::atomic<UINT32>::is_always_lock_free, "the dropped-frame count crosses threads");
