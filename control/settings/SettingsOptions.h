// The settings options shared by render, serve and set: their CLI11 registration and the
// checks that turn what the user typed into a SettingsPatch. Every check names the valid range
// or the valid names, and nothing outside the wire's range gets through.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "settings/Settings.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace control {

inline constexpr float maxCustomPitchSemitones = 24.0f;

// "none" for 0, the table name otherwise, the number for ids without an effect.
std::string effectName(std::uint8_t id);

// Each parser throws UsageError with a message naming the option and what it accepts.
std::uint8_t parseEffect(const std::string& text);
std::array<std::uint8_t, wire::settings::slotCount> parseChain(const std::string& text);
std::uint8_t parseDelay(const std::string& text);
std::uint8_t parseGate(double level);
std::int8_t parseToneGain(const char* option, double db);
std::uint8_t parseInjectGain(const char* option, double gain);
float parsePitch(double semitones);
std::int8_t parseFormantShift(const char* option, double semitones);

// The raw values as CLI11 stores them; toPatch() checks and converts them.
struct SettingsOptions {
    std::string effect;
    std::string chain;
    double pitch = 0.0;
    std::string delay;
    double gate = 0.0;
    double bass = 0.0;
    double treble = 0.0;
    double injectGain = 0.0;
    double formantShift = 0.0;
    bool keepFormants = false, noKeepFormants = false;
    bool denoise = false, noDenoise = false;
    bool dryMix = false, noDryMix = false;
    bool injectBeforeEffect = false, injectAfterEffect = false;
    bool bypass = false, noBypass = false;
    bool reset = false;

    // `forSet` adds the options that only make sense against settings already in force.
    void addTo(CLI::App& app, bool forSet);
    SettingsPatch toPatch() const;

private:
    CLI::Option* effectOpt = nullptr;
    CLI::Option* chainOpt = nullptr;
    CLI::Option* pitchOpt = nullptr;
    CLI::Option* delayOpt = nullptr;
    CLI::Option* gateOpt = nullptr;
    CLI::Option* bassOpt = nullptr;
    CLI::Option* trebleOpt = nullptr;
    CLI::Option* injectGainOpt = nullptr;
    CLI::Option* formantShiftOpt = nullptr;
};

}  // namespace control
