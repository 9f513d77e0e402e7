#include "serve/LiveFigures.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "EffectTable.h"

namespace control {

namespace {

// Measured through the module at 48 kHz: pitch-up-4 45 ms, pitch-down-3 54 ms; noise
// suppression gathers 480-frame frames behind its own queue.
constexpr PluginLatency pitchShifterLatency{45.0, 55.0};
constexpr PluginLatency denoiseLatency{20.0, 31.0};
// The formant stage delays by its frame, 16 ms at every rate (a whole number of frames: 15.96 ms
// at 44.1 kHz).
constexpr PluginLatency formantLatency{16.0, 16.0};

bool usesPitchShifter(std::uint8_t id) {
    const wire::EffectInfo* e = wire::findEffect(id);
    return e != nullptr && e->usesPitchShifter;
}

std::string ms(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return text;
}

std::string range(const PluginLatency& l) {
    char text[48];
    std::snprintf(text, sizeof text, "%.0f-%.0f ms", l.lowMs, l.highMs);
    return text;
}

}  // namespace

PluginLatency pluginLatency(const Settings& s) {
    PluginLatency total;
    if (!s.enabled) return total;
    int shifters = 0;
    if (s.effectId == wire::toByte(wire::EffectId::EffectChain)) {
        for (std::uint8_t id : s.slots) shifters += usesPitchShifter(id) ? 1 : 0;
    } else {
        shifters = usesPitchShifter(s.effectId) ? 1 : 0;
    }
    total.lowMs = shifters * pitchShifterLatency.lowMs;
    total.highMs = shifters * pitchShifterLatency.highMs;
    if (s.denoise) {
        total.lowMs += denoiseLatency.lowMs;
        total.highMs += denoiseLatency.highMs;
    }
    if ((s.keepFormants && shifters > 0) || s.formantShiftHalfSt != 0) {
        total.lowMs += formantLatency.lowMs;
        total.highMs += formantLatency.highMs;
    }
    return total;
}

void checkMonitorGain(float db) {
    if (!(db >= monitorGainMinDb && db <= monitorGainMaxDb)) {
        throw UsageError("--monitor-gain: must be between -60 and 12 dB");
    }
}

std::string levelDb(float linear) {
    if (!(linear > 0.0f)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(static_cast<double>(linear)));
    return text;
}

std::string describeLive(const LiveSnapshot& l, const Settings& settings) {
    std::ostringstream out;
    out << "live audio\n";
    out << "  backend      " << l.backend << " (" << l.state << ")\n";
    out << "  input        " << l.input << '\n';
    out << "  output       " << l.output << '\n';
    out << "  format       " << l.sampleRateHz << " Hz, " << l.channels << " channel(s), period " << l.periodFrames
        << " frames";
    if (l.sampleRateHz > 0) out << " (" << ms(1000.0 * l.periodFrames / l.sampleRateHz) << ")";
    out << '\n';
    out << "  round trip   " << (l.roundTripMs < 0.0 ? std::string("not measured yet") : ms(l.roundTripMs))
        << " (of it buffered here " << ms(l.bufferedMs) << ", the plug-in " << ms(l.reportedLatencyMs) << ")\n";
    const PluginLatency p = pluginLatency(settings);
    out << "  plug-in      adds " << (p.highMs > 0.0 ? range(p) : std::string("no latency"))
        << " with these settings (pitch shifter 45-55 ms each, denoise 20-31 ms, formants 16 ms); reported to the "
           "server: "
        << ms(l.reportedLatencyMs) << '\n';
    out << "  periods      " << l.periods << ", slowest " << ms(l.slowestPeriodMs) << '\n';
    out << "  xruns        " << l.xruns << ", late periods " << l.latePeriods << '\n';
    const auto queueCount = [&](std::uint64_t n) { return l.queued ? std::to_string(n) : std::string("n/a"); };
    out << "  errors       underruns " << queueCount(l.underruns) << ", drops " << queueCount(l.drops)
        << ", stream errors " << l.streamErrors << '\n';
    out << "  monitor      ";
    if (l.monitorOn) {
        out << "on, " << l.monitorGainDb << " dB\n";
    } else {
        out << "off\n";
    }
    out << "  input level  peak " << levelDb(l.inputLevel.peak) << ", rms " << levelDb(l.inputLevel.rms) << '\n';
    out << "  output level peak " << levelDb(l.outputLevel.peak) << ", rms " << levelDb(l.outputLevel.rms) << '\n';
    return out.str();
}

nlohmann::json liveToJson(const LiveSnapshot& l, const Settings& settings) {
    const auto level = [](const LiveLevels& v) {
        return nlohmann::json{{"peak", v.peak}, {"rms", v.rms}, {"peakDb", levelDb(v.peak)}, {"rmsDb", levelDb(v.rms)}};
    };
    const PluginLatency p = pluginLatency(settings);
    return {{"backend", l.backend},
            {"state", l.state},
            {"source", l.input},
            {"output", l.output},
            {"channels", l.channels},
            {"sampleRateHz", l.sampleRateHz},
            {"periodFrames", l.periodFrames},
            {"latency",
             {{"reportedMs", l.reportedLatencyMs},
              {"measuredMs", l.roundTripMs < 0.0 ? nlohmann::json(nullptr) : nlohmann::json(l.roundTripMs)},
              {"bufferedMs", l.bufferedMs},
              {"pluginLowMs", p.lowMs},
              {"pluginHighMs", p.highMs}}},
            {"periods", l.periods},
            {"slowestPeriodMs", l.slowestPeriodMs},
            {"xruns", l.xruns},
            {"latePeriods", l.latePeriods},
            {"errors",
             {{"underruns", l.queued ? nlohmann::json(l.underruns) : nlohmann::json(nullptr)},
              {"drops", l.queued ? nlohmann::json(l.drops) : nlohmann::json(nullptr)},
              {"streamErrors", l.streamErrors}}},
            {"monitor", {{"on", l.monitorOn}, {"gainDb", l.monitorGainDb}}},
            {"inputLevel", level(l.inputLevel)},
            {"outputLevel", level(l.outputLevel)}};
}

}  // namespace control
