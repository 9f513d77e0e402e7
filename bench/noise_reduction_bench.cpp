// How much noise each noise suppressor takes off speech in noise: the Linux build's RNNoise
// (denoiser:0) and the Windows trees' older one (denoiser:1, built for Linux from the same
// sources), on the same input: espeak-ng's speech at 48 kHz between pauses, with steady white
// noise at noise_dBFS (RMS) added (speech:1), or that noise alone (speech:0).
//
// "noise_cut_dB" is the noise's level in the pauses over the output's there; "speech_kept_dB"
// the output's level in the speech over the clean speech's (0: kept whole; 0 without speech). Time per second of
// mono audio as usual.
#include <rnnoise.h>

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <sndfile.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int rateHz = 48000;
constexpr int frameFrames = 480;
// Both denoisers give a frame's output one frame after its input.
constexpr std::size_t delayFrames = frameFrames;
constexpr float pcmScale = 32768.0f;

struct Denoiser {
    void* (*create)();
    float (*frame)(void* state, float* out, const float* in);
    void (*destroy)(void* state);
};

void* linuxCreate() { return rnnoise_create(nullptr); }
float linuxFrame(void* state, float* out, const float* in) {
    return rnnoise_process_frame(static_cast<DenoiseState*>(state), out, in);
}
void linuxDestroy(void* state) { rnnoise_destroy(static_cast<DenoiseState*>(state)); }

// The Windows denoiser's module, loaded once; null members when it was not built or not found.
Denoiser windowsDenoiser() {
    Denoiser d{nullptr, nullptr, nullptr};
#ifdef VELOTHRIX_WINDOWS_RNNOISE_MODULE
    static void* module = dlopen(VELOTHRIX_WINDOWS_RNNOISE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return d;
    d.create = reinterpret_cast<decltype(d.create)>(dlsym(module, "velothrixWindowsDenoiserCreate"));
    d.frame = reinterpret_cast<decltype(d.frame)>(dlsym(module, "velothrixWindowsDenoiserFrame"));
    d.destroy = reinterpret_cast<decltype(d.destroy)>(dlsym(module, "velothrixWindowsDenoiserDestroy"));
#endif
    return d;
}

// A sentence of espeak-ng's speech at 48 kHz, peaks at -6 dBFS; empty when espeak-ng fails.
std::vector<float> sentence() {
    char path[] = "/tmp/noise-reduction-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    const std::string command = std::string("espeak-ng -s 150 -w ") + path +
                                " 'The quick brown fox jumps over the lazy dog, and then it runs away.'";
    std::vector<float> speech;
    SF_INFO info{};
    SNDFILE* file = std::system(command.c_str()) == 0 ? sf_open(path, SFM_READ, &info) : nullptr;
    if (file != nullptr && info.channels == 1) {
        std::vector<float> source(static_cast<std::size_t>(info.frames));
        source.resize(static_cast<std::size_t>(sf_readf_float(file, source.data(), info.frames)));
        const double ratio = static_cast<double>(rateHz) / info.samplerate;
        speech.resize(static_cast<std::size_t>(static_cast<double>(source.size()) * ratio) + 1);
        SRC_DATA data{};
        data.data_in = source.data();
        data.input_frames = static_cast<long>(source.size());
        data.data_out = speech.data();
        data.output_frames = static_cast<long>(speech.size());
        data.src_ratio = ratio;
        if (src_simple(&data, SRC_SINC_BEST_QUALITY, 1) == 0) {
            speech.resize(static_cast<std::size_t>(data.output_frames_gen));
        } else {
            speech.clear();
        }
    }
    if (file != nullptr) sf_close(file);
    std::remove(path);
    float peak = 0.0f;
    for (float s : speech) peak = std::max(peak, std::fabs(s));
    for (float& s : speech) s *= peak > 0.0f ? 0.5f / peak : 0.0f;
    return speech;
}

// Half a second of silence, the sentence, 0.8 s, the sentence again, half a second: the
// pauses are where the noise is measured, long enough for both denoisers to settle in them.
std::vector<float> cleanSpeech() {
    static const std::vector<float> once = sentence();
    if (once.empty()) return {};
    std::vector<float> clean(rateHz / 2, 0.0f);
    clean.insert(clean.end(), once.begin(), once.end());
    clean.insert(clean.end(), rateHz * 8 / 10, 0.0f);
    clean.insert(clean.end(), once.begin(), once.end());
    clean.insert(clean.end(), rateHz / 2, 0.0f);
    clean.resize(clean.size() / frameFrames * frameFrames, 0.0f);
    return clean;
}

struct Figures {
    double noiseCutDb = 0.0;
    double speechKeptDb = 0.0;
};

double power(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Pause blocks: no speech in them or in the three blocks on either side (the denoisers' onset
// and release). Speech blocks: the clean speech within 20 dB of its loudest block.
Figures measure(const std::vector<float>& clean, const std::vector<float>& noise, const std::vector<float>& out) {
    const std::size_t blocks = clean.size() / frameFrames;
    auto silent = [&](std::size_t b) { return power(&clean[b * frameFrames], frameFrames) == 0.0; };
    double loudest = 0.0;
    for (std::size_t b = 0; b < blocks; ++b) loudest = std::max(loudest, power(&clean[b * frameFrames], frameFrames));
    double noiseIn = 0.0, noiseOut = 0.0, speechIn = 0.0, speechOut = 0.0;
    for (std::size_t b = 3; b + 4 < blocks; ++b) {
        bool pause = true;
        for (std::size_t n = b - 3; n <= b + 3; ++n) pause = pause && silent(n);
        const std::size_t at = b * frameFrames;
        if (pause) {
            noiseIn += power(&noise[at], frameFrames);
            noiseOut += power(&out[at + delayFrames], frameFrames);
        } else if (power(&clean[at], frameFrames) >= loudest / 100.0) {
            speechIn += power(&clean[at], frameFrames);
            speechOut += power(&out[at + delayFrames], frameFrames);
        }
    }
    return {10.0 * std::log10(noiseIn / std::max(noiseOut, 1e-30)),
            10.0 * std::log10(std::max(speechOut, 1e-30) / std::max(speechIn, 1e-30))};
}

void BM_NoiseReduction(benchmark::State& state) {
    const Denoiser denoiser = state.range(0) == 0 ? Denoiser{linuxCreate, linuxFrame, linuxDestroy} : windowsDenoiser();
    if (denoiser.create == nullptr || denoiser.frame == nullptr || denoiser.destroy == nullptr) {
        state.SkipWithError("the Windows denoiser's module was not built (scripts/windows-deps fetches its sources)");
        return;
    }
    std::vector<float> clean = cleanSpeech();
    // speech:0 is the noise alone, the same length: steady hiss with nothing to tell it from.
    if (state.range(2) == 0) std::fill(clean.begin(), clean.end(), 0.0f);
    if (clean.empty()) {
        state.SkipWithError("espeak-ng made no speech");
        return;
    }
    const double noiseRms = std::pow(10.0, static_cast<double>(state.range(1)) / 20.0);
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss(0.0f, static_cast<float>(noiseRms));
    std::vector<float> noise(clean.size());
    for (float& n : noise) n = gauss(rng);
    std::vector<float> in(clean.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = (clean[i] + noise[i]) * pcmScale;
    // One frame more at the end, so that the last block's delayed output is there too.
    std::vector<float> out(in.size() + delayFrames);
    const std::vector<float> flush(frameFrames, 0.0f);
    Figures figures;
    for (auto _ : state) {
        void* st = denoiser.create();
        for (std::size_t at = 0; at < in.size(); at += frameFrames) denoiser.frame(st, &out[at], &in[at]);
        denoiser.frame(st, &out[in.size()], flush.data());
        denoiser.destroy(st);
        benchmark::DoNotOptimize(out.data());
        state.PauseTiming();
        for (float& s : out) s /= pcmScale;
        figures = measure(clean, noise, out);
        state.ResumeTiming();
    }
    state.counters["noise_cut_dB"] = figures.noiseCutDb;
    state.counters["speech_kept_dB"] = figures.speechKeptDb;
    state.counters["share"] =
        benchmark::Counter(static_cast<double>(in.size()) / rateHz,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NoiseReduction)
    ->ArgNames({"denoiser", "noise_dBFS", "speech"})
    ->ArgsProduct({{0, 1}, {-45, -35, -25}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
