// The formant stage: reshapes the voice's spectral envelope ahead of the pitch shifters, so that
// after a shift by a ratio r the envelope lands where it was (or where the formant shift puts
// it). Per short-time frame it estimates the envelope from the cepstrum's low quefrencies and
// multiplies the spectrum by envelope(f * warp) / envelope(f); the frames overlap-add with
// square-root Hann windows, two per frame length. The stage delays by one frame length and
// holds those frames back when it starts, so what it produced counts exactly.
//
// Threads: prepare and release on the host control thread; restart and process on the audio
// thread, which allocate nothing, take no lock and do bounded work per frame.
#pragma once

#include <windows.h>

#include <cstddef>

class FormantCorrector {
public:
    FormantCorrector() = default;
    ~FormantCorrector() { release(); }
    FormantCorrector(const FormantCorrector&) = delete;
    FormantCorrector& operator=(const FormantCorrector&) = delete;

    // host control thread. Sizes every buffer for the format; throws std::bad_alloc.
    void prepare(UINT32 sampleRateHz, UINT32 channels);
    void release();

    // Frames the stage delays by (and holds back when it starts); 0 before prepare.
    UINT32 latencyFrames() const { return frameLength; }

    // audio thread. Empties the stage: the next frames it is given are held back again.
    void restart();

    // audio thread. Processes `frames` interleaved frames in place and returns how many frames
    // of result it wrote at the front of `samples` (fewer than given only while it fills).
    // `warp` is where each frequency takes its envelope from: the pitch ratio to keep the
    // formants, divided by the formant shift's ratio.
    UINT32 process(float* samples, UINT32 frames, float warp);

private:
    void runFrame(float warp);
    void envelopeGains(float warp);
    void realForward(float* buffer, float* out, UINT32 points) const;
    void evenTransform(const float* v, UINT32 n, float* out, UINT32 count);

    UINT32 channelCount = 0;
    UINT32 hop = 0;
    UINT32 frameLength = 0;  // two hops
    UINT32 fftSize = 0;      // a power of two at least frameLength; the rest of a frame is zero
    UINT32 lifterLength = 0;
    UINT32 peakReach = 0;  // bins
    UINT32 hopPos = 0;
    UINT32 holdBack = 0;

    float* storage = nullptr;   // everything below points into it
    float* window = nullptr;    // frameLength, square-root Hann scaled for the overlap
    float* input = nullptr;     // channels x frameLength: the last frame's input
    float* sum = nullptr;       // channels x frameLength: overlap-add of the frames so far
    float* ready = nullptr;     // channels x hop: finished output, emitted over the next hop
    float* spectra = nullptr;   // channels x (fftSize + 2): half spectra, re/im pairs
    float* work = nullptr;      // fftSize + 2
    float* scratch = nullptr;   // fftSize + 2
    float* logPower = nullptr;  // fftSize / 2 + 1
    float* gain = nullptr;      // fftSize / 2 + 1
    float* cosTable = nullptr;  // fftSize / 2: the real transform's twiddles
    float* sinTable = nullptr;
    float* passTwiddles = nullptr;  // fftSize: the complex transform's, pass by pass
    float* lifter = nullptr;        // lifterLength
    UINT32* bitReverse = nullptr;   // fftSize / 2
};
