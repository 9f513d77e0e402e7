#include "cli/Commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>

#include "serve/Calibration.h"
#include "cli/ClientCommands.h"
#include "page/ControlSurface.h"
#include "cli/PresetCommands.h"
#include "cli/ServeCommand.h"
#include "live/Live.h"
#include "cli/LivePart.h"
#include "render/Render.h"
#include "serve/Serve.h"
#include "settings/SettingsOptions.h"
#include "DelayModes.h"
#include "EffectTable.h"
#include "FrameKinds.h"

namespace control {

namespace {

#ifdef _WIN32
constexpr char pluginHelp[] = "plug-in file to host (default: VSTVelothrix.dll beside this program)";
#else
constexpr char pluginHelp[] = "plug-in file to host (default: the installed VSTVelothrix.so)";
#endif

void printEffects() {
    std::printf("Effects (--effect NAME or ID; chain slots take ids 4-17):\n");
    std::printf("  %3s  %-20s %s\n", "id", "name", "what it does");
    std::printf("  %3d  %-20s %s\n", 0, "none", "no voice effect");
    for (const auto& e : wire::effectTable) {
        std::printf("  %3d  %-20s %.*s\n", wire::toByte(e.id), std::string(e.name).c_str(),
                    static_cast<int>(e.description.size()), e.description.data());
    }
    std::printf("\nDelays (--delay NAME):\n");
    for (std::size_t i = 0; i < wire::delayModeTable.size(); ++i) {
        const auto& d = wire::delayModeTable[i];
        std::printf("  %3zu  %-20s %.*s\n", i, std::string(d.name).c_str(), static_cast<int>(d.description.size()),
                    d.description.data());
    }
}

void addPresetOption(CLI::App& command, std::string& name) {
    command.add_option("--preset", name,
                       "start from this preset; settings options apply on top (see `velothrix preset list`)");
}

void addPageOptions(CLI::App& command, bool& page, SurfaceOptions& surface) {
    command.add_flag("--ui", page, "serve the control page on the loopback address and print its address");
    command.add_option("--sounds", surface.soundsFolder,
                       "folder of sound files the page can inject (default: $XDG_DATA_HOME/velothrix/sounds)");
    command.add_option("--recordings", surface.recordingsFolder,
                       "folder the page records into (default: $XDG_DATA_HOME/velothrix/recordings)");
}

}  // namespace

int runCommandLine(int argc, char** argv) {
    CLI::App app{"velothrix: control application of the Velothrix voice changer plug-in"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "velothrix 1.0");

    RenderOptions render;
    SettingsOptions renderSettings;
    CLI::App* renderCmd = app.add_subcommand("render", "process a sound file through the plug-in, offline");
    renderCmd->add_option("INPUT", render.input, "sound file to process ('-': standard input)")->required();
    renderCmd
        ->add_option("OUTPUT", render.output,
                     "where to write the result, its type from the extension ('-': standard output); "
                     "replaced only on success")
        ->required();
    renderCmd->add_option("--plugin", render.pluginPath, pluginHelp);
    renderCmd->add_option("--block", render.blockFrames, "host block in frames, 1-2048 (default 480)");
    renderCmd->add_option("--inject", render.injectFile, "sound file mixed into the voice at --inject-gain");
    renderCmd->add_option("--record-exchange", render.recordExchange, "write the stream the plug-in sends back");
    renderCmd->add_option("--replace", render.replaceFile, "sound file played in place of the processed voice");
    renderCmd->add_option("--sample-format", render.sampleFormat,
                          "pcm16, pcm24, pcm32, float or double (default: the input's)");
    std::string renderPreset;
    addPresetOption(*renderCmd, renderPreset);
    renderCmd->add_option("--type", render.type,
                          "output file type by extension name (wav, flac, ogg, opus, mp3, ...; "
                          "default: the output's extension, or the input's type for '-')");
    renderCmd->add_option("--rate", render.rateHz,
                          "render at this sample rate in Hz, resampling the input (" +
                              std::to_string(wire::minSampleRateHz) + "-" + std::to_string(wire::maxSampleRateHz) +
                              ")");
    renderCmd->add_flag("--keep-latency", render.keepLatency,
                        "keep the plug-in's processing latency: the raw stream, late by what the effect holds back");
    renderCmd->add_flag("-q,--quiet", render.quiet, "no notes and no progress on standard error");
    renderSettings.addTo(*renderCmd, false);

    ServeOptions serve;
    SettingsOptions serveSettings;
    CLI::App* serveCmd = app.add_subcommand("serve", "run as the control application for live plug-in instances");
    std::string servePreset;
    addPresetOption(*serveCmd, servePreset);
    addPageOptions(*serveCmd, serve.page, serve.surface);
    serveSettings.addTo(*serveCmd, false);

    LiveOptions live;
    SettingsOptions liveSettings;
    CLI::App* liveCmd = app.add_subcommand(
        "live", "the voice changer between the microphone and a virtual microphone, with the control of `serve`");
    liveCmd->add_option("--backend", live.backend, "pipewire or jack (default: PipeWire when it runs, else JACK)");
    liveCmd->add_option("--plugin", live.pluginPath, pluginHelp);
    liveCmd->add_option("--input", live.input,
                        "pipewire: the source to capture, by node name (default: the default source)");
    liveCmd->add_option(
        "--connect-input", live.connectInputs,
        "jack: a port to connect to velothrix:in; repeatable (default: the first physical capture port)");
    liveCmd->add_option("--connect-output", live.connectOutputs,
                        "jack: a port to connect velothrix:out to; repeatable");
    liveCmd->add_option("--rate", live.sampleRateHz, "pipewire: the rate the voice is processed at (default 48000)");
    liveCmd->add_option("--period", live.periodFrames,
                        "pipewire: the period in frames to ask of the graph (default: its own)");
    std::string livePreset;
    addPresetOption(*liveCmd, livePreset);
    addPageOptions(*liveCmd, live.page, live.surface);
    liveSettings.addTo(*liveCmd, false);

    SettingsOptions setSettings;
    CLI::App* setCmd = app.add_subcommand("set", "change the settings of the running `velothrix serve`");
    setSettings.addTo(*setCmd, true);

    CLI::App* statusCmd = app.add_subcommand("status", "show the plug-in instances and settings of `velothrix serve`");
    bool statusJson = false;
    statusCmd->add_flag("--json", statusJson, "one JSON object, for scripts");

    InjectOptions inject;
    CLI::App* injectCmd =
        app.add_subcommand("inject", "mix a sound file into the live voice through `velothrix serve`");
    injectCmd->add_option("FILE", inject.file, "sound file to inject")->required();
    CLI::Option* gainOpt =
        injectCmd->add_option("--gain", inject.gain, "injection gain 0..1 (default: the one in force)");

    RecordOptions record;
    CLI::App* recordCmd = app.add_subcommand("record", "record the processed live voice through `velothrix serve`");
    recordCmd->add_option("FILE", record.file, "WAV file to write")->required();
    recordCmd->add_option("--seconds", record.seconds, "stop after this long (default: until Ctrl-C)");
    recordCmd->add_option("--instance", record.instance,
                          "which plug-in instance, as `status` numbers them (default 1)");

    CLI::App* effectsCmd = app.add_subcommand("effects", "list the effects and delays");

    double calibrateSeconds = calibrationDefaultMs / 1000.0;
    CLI::App* calibrateCmd = app.add_subcommand(
        "calibrate", "measure the room's noise on the live input of `velothrix live` and set the gate just above it");
    calibrateCmd->add_option("--seconds", calibrateSeconds,
                             "how long to listen, 1-10 (default 3); stay quiet meanwhile");

    CLI::App* uiCmd =
        app.add_subcommand("ui", "open the control page of the running `velothrix serve --ui` in the browser");

    CLI::App* presetCmd = app.add_subcommand("preset", "save, list, apply and delete named presets");
    presetCmd->require_subcommand(1);
    std::string presetName;
    SettingsOptions presetSettings;
    CLI::App* presetSave = presetCmd->add_subcommand("save",
                                                     "save the settings in force in `velothrix serve` as NAME (or, "
                                                     "given settings options, those over the defaults)");
    presetSave->add_option("NAME", presetName, "preset name: letters, digits, '-' and '_'")->required();
    presetSettings.addTo(*presetSave, false);
    CLI::App* presetList = presetCmd->add_subcommand("list", "list the presets, shipped and saved");
    CLI::App* presetApply = presetCmd->add_subcommand("apply", "put preset NAME in force in `velothrix serve`");
    presetApply->add_option("NAME", presetName, "preset name")->required();
    CLI::App* presetDelete = presetCmd->add_subcommand("delete", "delete the saved preset NAME");
    presetDelete->add_option("NAME", presetName, "preset name")->required();

    // The first word names the command; say so when it names none.
    std::string commands;
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) {
        commands += (commands.empty() ? "" : ", ") + sub->get_name();
        if (argc > 1 && sub->get_name() == argv[1]) known = true;
    }
    if (argc < 2) {
        std::fprintf(stderr, "velothrix: no command given; commands: %s (see velothrix --help)\n", commands.c_str());
        return 2;
    }
    if (argv[1][0] != '-' && !known) {
        std::fprintf(stderr, "velothrix: unknown command '%s'; commands: %s (see velothrix --help)\n", argv[1],
                     commands.c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end well; every other parse error is a usage mistake.
        return app.exit(e) == 0 ? 0 : 2;
    }

    // Where the live part is not linked in, these go to the companion here: before the command
    // reads a preset or touches a signal, a socket or a file.
    if (*liveCmd) reachLivePart("live", argv);
    if (*uiCmd) reachLivePart("ui", argv);
    if (*serveCmd && serve.page) reachLivePart("serve --ui", argv);

    if (*renderCmd) {
        render.settings = renderSettings.toPatch();
        if (!renderPreset.empty()) render.base = startingSettings(renderPreset, {});
        return runRender(render);
    }
    if (*serveCmd) {
        serve.settings = startingSettings(servePreset, serveSettings.toPatch());
        return runServe(serve);
    }
    if (*uiCmd) return runOpenPage();
    if (*calibrateCmd) return runCalibrate(calibrateSeconds);
    if (*presetSave) return runPresetSave(presetName, presetSettings.toPatch());
    if (*presetList) return runPresetList();
    if (*presetApply) return runPresetApply(presetName);
    if (*presetDelete) return runPresetDelete(presetName);
    if (*liveCmd) {
        live.settings = startingSettings(livePreset, liveSettings.toPatch());
        return runLive(live);
    }
    if (*setCmd) {
        const SettingsPatch patch = setSettings.toPatch();
        if (patch.empty()) throw UsageError("set: nothing to change; give at least one setting (see --help)");
        return runSet(patch);
    }
    if (*statusCmd) return runStatus(statusJson);
    if (*injectCmd) {
        if (gainOpt->count() > 0) inject.gainPercent = parseInjectGain("--gain", inject.gain);
        if (inject.gainPercent == 0) throw UsageError("inject: --gain 0 would inject silence; give a gain above 0");
        return runInject(inject);
    }
    if (*recordCmd) {
        if (recordCmd->count("--seconds") > 0 && !(record.seconds > 0.0 && record.seconds <= 24 * 3600.0)) {
            throw UsageError("--seconds: must be more than 0 and at most 86400");
        }
        if (record.instance < 1) throw UsageError("--instance: instances are numbered from 1");
        return runRecord(record);
    }
    if (*effectsCmd) {
        printEffects();
        return 0;
    }
    return 2;
}

}  // namespace control
