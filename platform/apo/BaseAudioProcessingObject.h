// CBaseAudioProcessingObject: the default behaviour of an audio processing object. It keeps a
// pointer to the class's registration record (which must outlive every object), validates
// connections and formats against it, and keeps the locked-for-processing state.
// A derived class supplies the IUnknown operations and APOProcess, and overrides what it answers
// itself. LockForProcess and UnlockForProcess are serialised by the object's own lock; the other
// operations run on the client's control thread, except CalcInputFrames/CalcOutputFrames (any
// thread) and APOProcess (audio thread).
#pragma once

#include "ApoTypes.h"
#include "AudioMediaType.h"

#include <atomic>
#include <mutex>

class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
public:
    explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES* pRegProperties);
    virtual ~CBaseAudioProcessingObject();

    CBaseAudioProcessingObject(const CBaseAudioProcessingObject&) = delete;
    CBaseAudioProcessingObject& operator=(const CBaseAudioProcessingObject&) = delete;

    // IAudioProcessingObject. Control thread.
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override;
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) override;
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                     IAudioMediaType* pRequestedInputFormat,
                                                     IAudioMediaType** ppSupportedInputFormat) override;
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                      IAudioMediaType* pRequestedOutputFormat,
                                                      IAudioMediaType** ppSupportedOutputFormat) override;
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) override;

    // IAudioProcessingObjectRT. Any thread: they touch no state.
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) override;
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) override;

    // IAudioProcessingObjectConfiguration. Control thread; serialised with each other.
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                             UINT32 u32NumOutputConnections,
                                             APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override;

protected:
    // Any thread.
    bool isLocked() const noexcept { return locked.load(std::memory_order_acquire); }
    const APO_REG_PROPERTIES* regProperties() const noexcept { return regProps; }

    // The two validation steps a derived class may replace. validateConnectionInfo runs inside
    // LockForProcess, under the lock, after the connection counts are checked; it answers S_OK or
    // the failure LockForProcess returns. validateDefaultFormat tells whether this object can
    // process a format at all (S_OK or APOERR_FORMAT_NOT_SUPPORTED), before formats are compared.
    virtual HRESULT validateConnectionInfo(UINT32 u32NumInputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                           UINT32 u32NumOutputConnections,
                                           APO_CONNECTION_DESCRIPTOR** ppOutputConnections);
    virtual HRESULT validateDefaultFormat(const UNCOMPRESSEDAUDIOFORMAT& format, bool isInput);

private:
    HRESULT isFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested, IAudioMediaType** supported,
                              bool isInput);

    const APO_REG_PROPERTIES* regProps;
    std::mutex lockForProcessMutex;  // serialises LockForProcess and UnlockForProcess
    std::atomic<bool> locked{false};
    std::atomic<bool> initialized{false};  // set only by this class's own Initialize
    std::atomic<UINT32> inputChannels{0};  // of the input connection at the last lock
};
