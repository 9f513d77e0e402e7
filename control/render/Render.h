// `velothrix render`: hosts the plug-in offline and runs a sound file through it, one plug-in
// instance per channel, with the settings in force before the first sample. The result is
// aligned with the input: the frames the plug-in holds back are measured as it renders and
// taken out, and the plug-in is flushed at the end, so the output starts where the input starts
// and holds all of it.
#pragma once

#include <string>

#include "settings/Settings.h"

namespace control {

struct RenderOptions {
    std::string input;       // "-": standard input
    std::string output;      // "-": standard output
    std::string pluginPath;  // empty: the default search
    int blockFrames = 480;
    int rateHz = 0;              // 0: the input's rate
    std::string injectFile;      // mixed into the voice through the injection store
    std::string recordExchange;  // where to write what the plug-in streams back
    std::string replaceFile;     // played in place of the processed output
    std::string sampleFormat;    // empty: keep the input's
    Settings base;               // what the patch applies to: the defaults or a preset
    std::string type;            // output file type; empty: from the output's extension
    bool keepLatency = false;    // the raw stream, late by the plug-in's processing latency
    bool quiet = false;          // no notes, no progress
    SettingsPatch settings;
};

inline constexpr int maxBlockFrames = 2048;

// Throws UsageError or std::runtime_error; returns the exit status.
int runRender(const RenderOptions& options);

}  // namespace control
