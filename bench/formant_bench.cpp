// The formant stage: what it does to the voice and what it costs. 48 kHz mono, 480-frame blocks,
// through APOProcess with processing on.
//
// Quality (printed before the benchmarks, one row per setting, the plain effect beside the one
// with the formants kept): on the spoken sentence of the formant tests and on synthetic vowels,
// the envelope distance of output to input (dB, mean absolute over 150-5000 Hz), the shift that
// maps the input's envelope onto the output's best (semitones) and how far the median pitch of
// the voiced frames moved (semitones).
//
// Cost: the spoken sentence per iteration, every pitch effect with and without the formants kept
// (the custom pitch at -5.5); "share" is the fraction of one core in real time, "latency_ms"
// what the formant stage adds.
#include <EngineFixture.h>
#include <FloatGuard.h>
#include <MinimalAPO.h>
#include <EffectTable.h>

#include "FormantMeasure.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using wire::EffectId;

constexpr UINT32 rateHz = 48000;
constexpr UINT32 blockFrames = 480;

struct Setting {
    const char* name;
    EffectId effect;
    bool keep;
    INT8 shiftSteps;
};

// The quality table's rows.
constexpr Setting settings[] = {
    {"pitch-down-3", EffectId::PitchDown3, false, 0},
    {"pitch-down-3 --keep-formants", EffectId::PitchDown3, true, 0},
    {"pitch-up-4", EffectId::PitchUp4, false, 0},
    {"pitch-up-4 --keep-formants", EffectId::PitchUp4, true, 0},
    {"pitch-up-8", EffectId::PitchUp8, false, 0},
    {"pitch-up-8 --keep-formants", EffectId::PitchUp8, true, 0},
    {"pitch-up-12", EffectId::PitchUp12, false, 0},
    {"pitch-up-12 --keep-formants", EffectId::PitchUp12, true, 0},
    {"--formant-shift 3", static_cast<EffectId>(0), false, 6},
    {"--formant-shift -3", static_cast<EffectId>(0), false, -6},
};

// The cost rows: every pitch effect with and without the formants kept, the shift alone.
std::vector<Setting> costRows() {
    std::vector<Setting> rows;
    for (const wire::EffectInfo& e : wire::effectTable) {
        if (!e.usesPitchShifter) continue;
        rows.push_back({e.name.data(), e.id, false, 0});
        rows.push_back({e.name.data(), e.id, true, 0});
    }
    rows.push_back({"none", static_cast<EffectId>(0), false, 6});
    return rows;
}

std::string rowName(const Setting& s) {
    std::string name = s.name;
    if (s.keep) name += " --keep-formants";
    if (s.shiftSteps != 0) name += " --formant-shift " + std::to_string(s.shiftSteps / 2);
    return name;
}

testsupport::EnginePtr engineFor(const Setting& s) {
    testsupport::EnginePtr engine = testsupport::makeEngine(rateHz, 1, blockFrames);
    engine->effectId.store(static_cast<UINT8>(s.effect));
    engine->keepFormants.store(s.keep ? 1 : 0);
    engine->formantShiftSteps.store(s.shiftSteps);
    engine->customPitch.store(-5.5f);
    engine->engineEnabled.store(1);
    return engine;
}

// The produced frames of `source` through the engine, joined up.
std::vector<float> process(MinimalAPO& engine, const std::vector<float>& source) {
    std::vector<float> result;
    std::vector<float> in(blockFrames), out(blockFrames);
    for (std::size_t at = 0; at + blockFrames <= source.size(); at += blockFrames) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), blockFrames, in.begin());
        const APO_CONNECTION_PROPERTY record = testsupport::processBlock(engine, in.data(), out.data(), blockFrames);
        result.insert(result.end(), out.begin(), out.begin() + record.u32ValidFrameCount);
    }
    return result;
}

// One table of the figures on `voice`: envelope distance and shift, and the pitch moved by (the
// median of the voiced frames', so semitones against the input's).
void printQuality(const char* title, const std::vector<float>& voice) {
    const std::vector<double> reference = formants::meanLpcEnvelope(voice, rateHz);
    const double pitchHz = formants::medianPitchHz(voice, rateHz);
    std::printf("%s, pitch %.0f Hz\n%-32s %12s %12s %10s %10s\n", title, pitchHz, "setting", "envelope dB", "moved st",
                "pitch st", "latency");
    for (const Setting& s : settings) {
        testsupport::EnginePtr engine = engineFor(s);
        const std::vector<float> out = process(*engine, voice);
        const std::vector<double> envelope = formants::meanLpcEnvelope(out, rateHz);
        std::printf("%-32s %12.2f %12.2f %10.2f %7.1f ms\n", s.name, formants::distanceDb(reference, envelope),
                    formants::envelopeShiftSemitones(reference, envelope),
                    12.0 * std::log2(formants::medianPitchHz(out, rateHz) / pitchHz),
                    s.keep || s.shiftSteps != 0 ? 1000.0 * engine->formantCorrector.latencyFrames() / rateHz : 0.0);
    }
    std::fflush(stdout);
}

void BM_Setting(benchmark::State& state, Setting s, const std::vector<float>* speech) {
    testsupport::EnginePtr engine = engineFor(s);
    std::vector<float> in(blockFrames), out(blockFrames);
    const std::size_t blocks = speech->size() / blockFrames;
    FloatGuard guard;
    for (auto _ : state) {
        for (std::size_t b = 0; b < blocks; ++b) {
            std::copy_n(speech->begin() + static_cast<std::ptrdiff_t>(b * blockFrames), blockFrames, in.begin());
            testsupport::processBlock(*engine, in.data(), out.data(), blockFrames);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["latency_ms"] =
        s.keep || s.shiftSteps != 0 ? 1000.0 * engine->formantCorrector.latencyFrames() / rateHz : 0.0;
    // Seconds of processing per second of audio.
    state.counters["share"] =
        benchmark::Counter(static_cast<double>(state.iterations() * blocks * blockFrames) / rateHz,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// `--no-quality` leaves the quality table out (for a profiler's run of the cost alone).
int main(int argc, char** argv) {
    static const formants::Sound sentence = formants::spokenSentence();
    if (sentence.rateHz != rateHz) {
        std::fprintf(stderr, "formant_bench: no spoken sentence at %s\n", VELOTHRIX_SPEECH_FIXTURE);
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "--no-quality") {
        argv[1] = argv[0];
        ++argv;
        --argc;
    } else {
        printQuality("spoken sentence", sentence.samples);
        printQuality("synthetic vowel", formants::syntheticSpeech(rateHz, 4.0, 120.0));
        printQuality("synthetic vowel", formants::syntheticSpeech(rateHz, 4.0, 220.0));
    }
    for (const Setting& s : costRows()) {
        benchmark::RegisterBenchmark(rowName(s).c_str(), BM_Setting, s, &sentence.samples)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
