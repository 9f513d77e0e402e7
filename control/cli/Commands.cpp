/*
 * Builds the program's CLI11 parser and dispatches one command from it. Each function in
 * commandTable adds a subcommand and returns it in a Registration with the closure that runs it;
 * parsed options reach the closure through storage both sides share. runCommandLine registers all
 * of them, refuses an unknown first word, parses, and then calls the closure of the subcommand
 * that was given. Checks that span several options, the reading of presets and the work itself
 * wait for the closure, so --help and parse errors touch none of them. Closures that need the live
 * part call reachLivePart before anything else, since a hand-over replaces the process and the
 * companion parses the same argv afresh.
 */
#include "cli/Commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "serve/Calibration.h"
#include "cli/ClientCommands.h"
#include "page/ControlSurface.h"
#include "page/PageSystem.h"
#include "cli/PresetCommands.h"
#include "cli/ServeCommand.h"
#include "live/Live.h"
#include "live/LiveService.h"
#include "process/DescriptorLimit.h"
#include "cli/LivePart.h"
#include "render/Render.h"
#include "serve/Serve.h"
#include "settings/LastSettings.h"
#include "settings/SettingsOptions.h"
#include "DelayModes.h"
#include "EffectTable.h"
#include "FrameKinds.h"

namespace control {

namespace {

#ifdef _WIN32
constexpr char pluginHelp[] = "plug-in file to host (default: VSTVelothrix.dll beside this program)";
constexpr char liveHelp[] =
    "the voice changer from the microphone to an output device (a virtual cable), with the control of `serve`";
// The Windows build's RNNoise is an older one: 0.2's sources are not to be had for it.
constexpr char noiseNote[] =
    "\nNote: on Windows the noise suppressor (--denoise) is an older RNNoise. It takes about 10-20 dB\n"
    "off the noise between words (Linux: 25-45 dB), and only 1-5 dB off quiet steady hiss alone\n"
    "(Linux: 30-60 dB).\n";
#else
constexpr char liveHelp[] =
    "the voice changer between the microphone and a virtual microphone, with the control of `serve`";
constexpr char pluginHelp[] = "plug-in file to host (default: the installed VSTVelothrix.so)";
// Empty rather than absent, so that printEffects can print it without asking which platform it is
// on.
constexpr char noiseNote[] = "";
#endif

// Lists what is in the wire tables, so a new effect or delay appears here without a change; only
// the formant lines are written out by hand.
void printEffects() {
    // The number comes as an id byte or as a table index, hence `auto` and the cast to int for
    // %3d. A string_view need not end in a null character: the name is copied into a std::string
    // for the padded %-20s, while title and description are printed by length through %.*s.
    const auto line = [](auto number, std::string_view name, std::string_view title, std::string_view description) {
        std::printf("  %3d  %-20s %.*s: %.*s\n", static_cast<int>(number), std::string(name).c_str(),
                    static_cast<int>(title.size()), title.data(), static_cast<int>(description.size()),
                    description.data());
    };
    std::printf("Effects (--effect NAME or ID; chain slots take ids 4-17):\n");
    std::printf("  %3s  %-20s %s\n", "id", "name", "what you hear");
    // Id 0 has its own entry outside effectTable, so it is printed ahead of the loop.
    line(0, wire::noEffectInfo.name, wire::noEffectInfo.title, wire::noEffectInfo.description);
    for (const auto& e : wire::effectTable) line(wire::toByte(e.id), e.name, e.title, e.description);
    std::printf("\nDelays (--delay NAME):\n");
    // A delay's number is its position in the table, whereas an effect carries its own id.
    for (std::size_t i = 0; i < wire::delayModeTable.size(); ++i) {
        const auto& d = wire::delayModeTable[i];
        line(i, d.name, d.title, d.description);
    }
    std::printf("\nFormants (16 ms more latency while either is on):\n");
    std::printf("  %-25s %s\n", "--keep-formants",
                "every pitch effect, sweep and chain slot keeps the voice's timbre while the pitch moves");
    std::printf("  %-25s %s\n", "--formant-shift SEMITONES",
                "moves the timbre -12..12 semitones (0.5 steps) without moving the pitch; adds to a pitch effect");
    std::printf("%s", noiseNote);
}

// Leaves `name` empty when the option is not given; the closures of render and live take an empty
// name as no preset.
void addPresetOption(CLI::App& command, std::string& name) {
    command.add_option("--preset", name,
                       "start from this preset; settings options apply on top (see `velothrix preset list`)");
}

// Used by serve and live, so the page's options stay the same in both. `page` and `surface` are
// written when the line is parsed, so they must outlive this call.
void addPageOptions(CLI::App& command, bool& page, SurfaceOptions& surface) {
    command.add_flag("--ui", page, "serve the control page on the loopback address and print its address");
    command.add_option(
        "--sounds", surface.soundsFolder,
        std::string("folder of sound files the page can inject (default: ") + pagesystem::dataFolderHelp + "sounds)");
    command.add_option(
        "--recordings", surface.recordingsFolder,
        std::string("folder the page records into (default: ") + pagesystem::dataFolderHelp + "recordings)");
    // Checked while parsing: --ui-port 80 or 65536 is a parse error, which runCommandLine answers
    // with 2 before any closure runs. The check looks only at a port that was given, so the
    // default in `surface` is not held to it.
    command
        .add_option("--ui-port", surface.port,
                    "the page's port on 127.0.0.1 (default: the last run's when free, else any free one)")
        ->check(CLI::Range(1024, 65535));
}

// One command of the line: its subcommand, and what runs it once the line is parsed (with the
// line itself, for a hand-over to the companion). Options live in the closure.
struct Registration {
    // Owned by the CLI::App it was added to, so it is valid only as long as that app. It converts
    // to true once its subcommand has been parsed.
    CLI::App* command = nullptr;
    // Answers the process's exit status; errors come out of it as exceptions, past runCommandLine
    // to its caller.
    std::function<int(char** argv)> run;
};

// Registers the offline command. Its closure never calls reachLivePart, because rendering needs no
// audio server, so it runs in whichever program was started.
Registration addRender(CLI::App& app) {
    struct Options {
        RenderOptions render;
        SettingsOptions settings;
        std::string preset;
    };
    // On the heap because CLI11 keeps references to these fields and writes them in app.parse,
    // after this function has returned. The closure's copy of the pointer keeps them alive until
    // the command has run; a local Options would leave those references dangling.
    auto o = std::make_shared<Options>();
    RenderOptions& render = o->render;
    CLI::App* cmd = app.add_subcommand("render", "process a sound file through the plug-in, offline");
    cmd->add_option("INPUT", render.input, "sound file to process ('-': standard input)")->required();
    cmd->add_option("OUTPUT", render.output,
                    "where to write the result, its type from the extension ('-': standard output); "
                    "replaced only on success")
        ->required();
    cmd->add_option("--plugin", render.pluginPath, pluginHelp);
    cmd->add_option("--block", render.blockFrames, "host block in frames, 1-2048 (default 480)");
    cmd->add_option("--inject", render.injectFile, "sound file mixed into the voice at --inject-gain");
    cmd->add_option("--record-exchange", render.recordExchange, "write the stream the plug-in sends back");
    cmd->add_option("--replace", render.replaceFile, "sound file played in place of the processed voice");
    cmd->add_option("--sample-format", render.sampleFormat,
                    "pcm16, pcm24, pcm32, float or double (default: the input's)");
    addPresetOption(*cmd, o->preset);
    cmd->add_option("--type", render.type,
                    "output file type by extension name (wav, flac, ogg, opus, mp3, ...; "
                    "default: the output's extension, or the input's type for '-')");
    cmd->add_option("--rate", render.rateHz,
                    "render at this sample rate in Hz, resampling the input (" + std::to_string(wire::minSampleRateHz) +
                        "-" + std::to_string(wire::maxSampleRateHz) + ")");
    cmd->add_flag("--keep-latency", render.keepLatency,
                  "keep the plug-in's processing latency: the raw stream, late by what the effect holds back");
    cmd->add_flag("-q,--quiet", render.quiet, "no notes and no progress on standard error");
    o->settings.addTo(*cmd, false);
    return {cmd, [o](char**) {
                // Render is handed the patch and the preset apart, where serve and live are given
                // one merged Settings. Without --preset, `base` keeps its default; with it, the
                // preset is resolved with an empty patch so that the options are not already mixed
                // into it.
                o->render.settings = o->settings.toPatch();
                if (!o->preset.empty()) o->render.base = startingSettings(o->preset, {});
                raiseDescriptorLimit();
                return runRender(o->render);
            }};
}

// Registers the control application. The page's fields live inside ServeOptions, so --ui and its
// companions reach runServe with no further copying.
Registration addServe(CLI::App& app) {
    struct Options {
        ServeOptions serve;
        SettingsOptions settings;
        std::string preset;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("serve", "run as the control application for live plug-in instances");
    addPresetOption(*cmd, o->preset);
    addPageOptions(*cmd, o->serve.page, o->serve.surface);
    o->settings.addTo(*cmd, false);
    return {cmd, [o](char** argv) {
                // Only the page needs the live part; a plain `serve` stays in this program. It
                // comes first because a hand-over does not return: the companion runs this same
                // closure from the start and reads the preset itself.
                if (o->serve.page) reachLivePart("serve --ui", argv);
                o->serve.settings = startingSettings(o->preset, o->settings.toPatch());
                raiseDescriptorLimit();
                return runServe(o->serve);
            }};
}

// What `live --resume` starts from. A damaged file is told and the defaults taken: a login
// service that failed on it would only be started again to fail again.
Settings lastLiveSettings() {
    try {
        // Two cases give the defaults: with no kept settings the optional is empty and nothing is
        // said, while a load that throws is told on standard error below.
        return loadLastSettings().value_or(Settings{});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velothrix: note: %s; starting from the default settings\n", e.what());
        return {};
    }
}

// Registers `live`, whose device options differ by platform while service, monitor, resume, preset
// and page options are common to both. The closure takes one of three paths: hand over to the
// companion, install or remove the service and end, or work out the starting settings and run.
Registration addLive(CLI::App& app) {
    struct Options {
        LiveOptions live;
        SettingsOptions settings;
        std::string preset;
    };
    auto o = std::make_shared<Options>();
    LiveOptions& live = o->live;
    CLI::App* cmd = app.add_subcommand("live", liveHelp);
    cmd->add_option("--plugin", live.pluginPath, pluginHelp);
#ifdef _WIN32
    cmd->add_option("--backend", live.backend, "wasapi, the one there is on Windows");
    cmd->add_option("--input", live.input, "the microphone, by name (default: the default; see `velothrix devices`)");
    cmd->add_option("--output", live.output,
                    "where the voice goes, by name, e.g. a virtual cable's input (default: the default output)");
    cmd->add_option("--rate", live.sampleRateHz, "the rate the voice is processed at (default 48000)");
    cmd->add_option("--period", live.periodFrames, "the period in frames to ask of the device (default: its own)");
#else
    cmd->add_option("--backend", live.backend, "pipewire or jack (default: PipeWire when it runs, else JACK)");
    cmd->add_option("--input", live.input,
                    "pipewire: the source to capture, by node name (default: the default source)");
    cmd->add_option("--connect-input", live.connectInputs,
                    "jack: a port to connect to velothrix:in; repeatable (default: the first physical capture port)");
    cmd->add_option("--connect-output", live.connectOutputs, "jack: a port to connect velothrix:out to; repeatable");
    cmd->add_option("--connect-monitor", live.connectMonitor,
                    "jack: a port for velothrix:monitor with --monitor; repeatable (default: the physical playback "
                    "ports)");
    cmd->add_option("--rate", live.sampleRateHz, "pipewire: the rate the voice is processed at (default 48000)");
    cmd->add_option("--period", live.periodFrames,
                    "pipewire: the period in frames to ask of the graph (default: its own)");
    cmd->add_flag("--remove-microphone", live.removeMicrophone,
                  "pipewire: remove \"Velothrix Microphone\", which stays (silent) between runs, and end");
#endif
    // 0 means neither flag was given, and the command runs live as usual. The flag callbacks fire
    // during parsing, so they only note the choice here; the service is touched in the closure,
    // once the whole line has been accepted and a hand-over has had its chance. Both flags write
    // this one value, so a run never does both.
    auto service = std::make_shared<int>(0);  // 1: install, -1: remove
#ifdef _WIN32
    cmd->add_flag_callback(
        "--install-service", [service] { *service = 1; },
        "start live --resume at login (the user's Run entry, options from live-options.txt beside the kept "
        "settings), and end");
    cmd->add_flag_callback(
        "--remove-service", [service] { *service = -1; }, "no longer start live at login, and end");
#else
    cmd->add_flag_callback(
        "--install-service", [service] { *service = 1; },
        "start live at login: write and enable the systemd user unit velothrix-live.service, and end");
    cmd->add_flag_callback(
        "--remove-service", [service] { *service = -1; }, "disable and remove velothrix-live.service, and end");
#endif
    cmd->add_flag("--monitor", live.monitor, "hear yourself: the processed voice also to the default output");
    cmd->add_option("--monitor-gain", live.monitorGainDb, "the monitor's level in dB, -60..12 (default 0)");
    auto resume = std::make_shared<bool>(false);
    cmd->add_flag("--resume", *resume,
                  "start from the settings in force when live last ran (--preset instead replaces them)");
    addPresetOption(*cmd, o->preset);
    addPageOptions(*cmd, live.page, live.surface);
    o->settings.addTo(*cmd, false);
    return {cmd, [o, resume, service](char** argv) {
                reachLivePart("live", argv);
                // Ends the command before any settings are worked out: installService and
                // removeService take no arguments, so a preset or settings option on the same line
                // has no effect on them.
                if (*service != 0) return *service > 0 ? installService() : removeService();
                // The kept settings are used only with --resume and no --preset. `live --resume`
                // with a settings option lays that option over what was kept; `live --resume
                // --preset NAME` never reads the kept file and starts from NAME. Settings options
                // go on top in both branches.
                o->live.settings = *resume && o->preset.empty() ? applyPatch(lastLiveSettings(), o->settings.toPatch())
                                                                : startingSettings(o->preset, o->settings.toPatch());
                raiseDescriptorLimit();
                return runLive(o->live);
            }};
}

// Registers the device list. Without --backend the name stays empty and is passed to runDevices
// like that.
Registration addDevices(CLI::App& app) {
    auto backend = std::make_shared<std::string>();
#ifdef _WIN32
    CLI::App* cmd =
        app.add_subcommand("devices", "list the input and output devices for `velothrix live`, the defaults marked");
    cmd->add_option("--backend", *backend, "wasapi, the one there is on Windows");
#else
    CLI::App* cmd = app.add_subcommand("devices", "list the sources `velothrix live` can capture, the default marked");
    cmd->add_option("--backend", *backend, "pipewire or jack (default: PipeWire when it runs, else JACK)");
#endif
    return {cmd, [backend](char** argv) {
                // Listing devices needs the audio servers' part too, so it is handed over like
                // `live`.
                reachLivePart("devices", argv);
                return runDevices(*backend);
            }};
}

// Registers the command that changes a running serve. It takes no --preset: what it sends is only
// the patch of the options given, and what is left out is not part of the request.
Registration addSet(CLI::App& app) {
    auto settings = std::make_shared<SettingsOptions>();
    CLI::App* cmd = app.add_subcommand("set", "change the settings of the running `velothrix serve`");
    // Must come before --toggle-bypass is added: excludes() looks up --bypass and --no-bypass by
    // name among the options already on this command, and throws when one is not there. The
    // exclusion makes `set --bypass --toggle-bypass` a parse error, as one asks for a fixed state
    // and the other for the opposite of the present one.
    settings->addTo(*cmd, true);
    auto toggle = std::make_shared<bool>(false);
    cmd->add_flag("--toggle-bypass", *toggle,
                  "processing off if on, on if off (for a desktop's key binding); prints the new state")
        ->group("Settings")
        ->excludes("--bypass")
        ->excludes("--no-bypass");
    return {cmd, [settings, toggle](char**) {
                const SettingsPatch patch = settings->toPatch();
                // An empty patch is fine when the toggle is asked for. With neither, runSet would
                // connect, send nothing, print nothing and answer 0, so a bare `set` is refused
                // here, before a connection is opened.
                if (patch.empty() && !*toggle) {
                    throw UsageError("set: nothing to change; give at least one setting (see --help)");
                }
                return runSet(patch, *toggle);
            }};
}

Registration addStatus(CLI::App& app) {
    auto json = std::make_shared<bool>(false);
    CLI::App* cmd = app.add_subcommand("status", "show the plug-in instances and settings of `velothrix serve`");
    cmd->add_flag("--json", *json, "one JSON object, for scripts");
    // Needs no hand-over: it goes through the control connection, as set, inject, record and
    // calibrate do.
    return {cmd, [json](char**) { return runStatus(*json); }};
}

// Registers the command that plays a file into the live voice. Its one setting, the gain, has
// three cases to keep apart: not given, given as zero, and given above zero.
Registration addInject(CLI::App& app) {
    auto inject = std::make_shared<InjectOptions>();
    CLI::App* cmd = app.add_subcommand("inject", "mix a sound file into the live voice through `velothrix serve`");
    cmd->add_option("FILE", inject->file, "sound file to inject")->required();
    // The option itself is kept, because the value cannot tell whether it was given: `gain` starts
    // at 0.0, the same as after `--gain 0`.
    CLI::Option* gain = cmd->add_option("--gain", inject->gain, "injection gain 0..1 (default: the one in force)");
    return {cmd, [inject, gain](char**) {
                if (gain->count() > 0) inject->gainPercent = parseInjectGain("--gain", inject->gain);
                // An empty optional does not equal 0, so leaving out --gain passes and the gain in
                // force is kept. What is caught is any given gain that parseInjectGain turns into
                // 0 percent.
                if (inject->gainPercent == 0)
                    throw UsageError("inject: --gain 0 would inject silence; give a gain above 0");
                return runInject(*inject);
            }};
}

// Registers the recording command. Its limits are checked here, so that runRecord can take seconds
// of 0 as "until interrupted" and needs no test of its own for the instance number.
Registration addRecord(CLI::App& app) {
    auto record = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand("record", "record the processed live voice through `velothrix serve`");
    cmd->add_option("FILE", record->file, "file to write, of a type that holds 32-bit float (.wav, .aiff, .caf, ...)")
        ->required();
    cmd->add_option("--seconds", record->seconds, "stop after this long (default: until Ctrl-C)");
    cmd->add_option("--instance", record->instance, "which plug-in instance, as `status` numbers them (default 1)");
    return {cmd, [record, cmd](char**) {
                // `seconds` is 0.0 when not given, which runRecord takes as no limit, so a typed
                // `--seconds 0` has to be refused or it would record until Ctrl-C. The condition
                // is written as the negation of the valid range so that NaN, for which every
                // comparison is false, is refused too. 86400 passes and 86401 does not; at 48000
                // Hz the longest recording is 4147200000 frames.
                if (cmd->count("--seconds") > 0 && !(record->seconds > 0.0 && record->seconds <= 24 * 3600.0)) {
                    throw UsageError("--seconds: must be more than 0 and at most 86400");
                }
                if (record->instance < 1) throw UsageError("--instance: instances are numbered from 1");
                return runRecord(*record);
            }};
}

Registration addEffects(CLI::App& app) {
    return {app.add_subcommand("effects", "list the effects and delays"), [](char**) {
                printEffects();
                return 0;
            }};
}

// Registers the noise measurement. The length is passed on as typed: runCalibrate tests its range,
// so a bad value is a UsageError from the command and not a parse error.
Registration addCalibrate(CLI::App& app) {
    // Dividing by 1000.0 and not 1000 keeps fractions of a second: a default of 2500 ms would give
    // 2.5, not 2.
    auto seconds = std::make_shared<double>(calibrationDefaultMs / 1000.0);
    CLI::App* cmd = app.add_subcommand(
        "calibrate", "measure the room's noise on the live input of `velothrix live` and set the gate just above it");
    cmd->add_option("--seconds", *seconds, "how long to listen, 1-10 (default 3); stay quiet meanwhile");
    return {cmd, [seconds](char**) { return runCalibrate(*seconds); }};
}

Registration addUi(CLI::App& app) {
    return {app.add_subcommand("ui", "open the control page of the running `velothrix serve --ui` in the browser"),
            [](char** argv) {
                // Opening the page belongs to the live part as well, so this is handed over even
                // though the page was started by another process.
                reachLivePart("ui", argv);
                return runOpenPage();
            }};
}

// Registers `preset` with a second level of subcommands. One Registration covers all four; its
// closure finds out which of them was given and calls the matching function.
Registration addPreset(CLI::App& app) {
    struct Options {
        std::string name;
        SettingsOptions settings;
    };
    auto o = std::make_shared<Options>();
    CLI::App* cmd = app.add_subcommand("preset", "save, list, apply and delete named presets");
    // Asks for exactly one of the four: `velothrix preset` alone is a parse error. It is also why
    // save, apply and delete can share o->name, since only one of them fills it in a run.
    cmd->require_subcommand(1);
    CLI::App* save = cmd->add_subcommand("save",
                                         "save the settings in force in `velothrix serve` as NAME (or, "
                                         "given settings options, those over the defaults)");
    save->add_option("NAME", o->name, "preset name: letters, digits, spaces, '-' and '_' (quote a name with spaces)")
        ->required();
    o->settings.addTo(*save, false);
    CLI::App* list = cmd->add_subcommand("list", "list the presets, shipped and saved");
    CLI::App* apply = cmd->add_subcommand("apply", "put preset NAME in force in `velothrix serve`");
    apply->add_option("NAME", o->name, "preset name")->required();
    CLI::App* remove = cmd->add_subcommand("delete", "delete the saved preset NAME");
    remove->add_option("NAME", o->name, "preset name")->required();
    return {cmd, [o, save, list, apply, remove](char**) {
                // A subcommand converts to true when it was on the parsed line. The pointers
                // belong to the app, which is still alive while the closure runs.
                if (*save) return runPresetSave(o->name, o->settings.toPatch());
                if (*list) return runPresetList();
                if (*apply) return runPresetApply(o->name);
                if (*remove) return runPresetDelete(o->name);
                // Not reached while require_subcommand(1) holds; 2 is the status for a usage
                // mistake.
                return 2;
            }};
}

// Every command, in --help's order.
constexpr Registration (*commandTable[])(CLI::App&) = {addRender,  addServe,     addLive,   addDevices,
                                                       addSet,     addStatus,    addInject, addRecord,
                                                       addEffects, addCalibrate, addUi,     addPreset};

// The first word names the command; says so when it names none, and answers the exit status.
std::optional<int> refuseUnknownCommand(const CLI::App& app, int argc, char** argv) {
    // Gathered from the app and not from a list of its own, so the names in the messages are those
    // that were registered. This works only after every command has been added, and it must come
    // before app.parse for these messages to take the place of CLI11's.
    std::string commands;
    bool known = false;
    // The empty filter is what asks for every registered subcommand; called without an argument,
    // get_subcommands answers only those already parsed, which at this point is none.
    for (const CLI::App* sub : app.get_subcommands({})) {
        commands += (commands.empty() ? "" : ", ") + sub->get_name();
        if (argc > 1 && sub->get_name() == argv[1]) known = true;
    }
    if (argc < 2) {
        std::fprintf(stderr, "velothrix: no command given; commands: %s (see velothrix --help)\n", commands.c_str());
        return 2;
    }
    // A first word that starts with '-' is left to the parser, so `velothrix --help` gives nullopt
    // while `velothrix rendr` gives 2. An empty first word starts with the null character and is
    // refused as unknown. argv[1] can be read because argc below 2 has returned above.
    if (argv[1][0] != '-' && !known) {
        std::fprintf(stderr, "velothrix: unknown command '%s'; commands: %s (see velothrix --help)\n", argv[1],
                     commands.c_str());
        return 2;
    }
    return std::nullopt;
}

}  // namespace

// Commands run outside the try block, so only parse errors become a status here; what a command
// throws goes on to the caller.
int runCommandLine(int argc, char** argv) {
    CLI::App app{"velothrix: control application of the Velothrix voice changer plug-in"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "velothrix 1.0");
    std::vector<Registration> commands;
    // Must be finished before the two steps below: both the check of the first word and the parser
    // know only the subcommands added to `app`.
    for (const auto add : commandTable) commands.push_back(add(app));
    if (const auto status = refuseUnknownCommand(app, argc, argv)) return *status;
    try {
        // Fills the options through the references each command gave, and throws for --help and
        // --version as well as for mistakes. app.exit prints the text that belongs to the
        // exception; its various nonzero codes are all turned into 2.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end well; every other parse error is a usage mistake.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // A command that needs the live part, where it is not linked in, goes to the companion
    // first thing in its run: before it reads a preset or touches a signal, a socket or a file.
    for (const Registration& r : commands) {
        // require_subcommand(1) lets through one top-level command, so at most one entry matches.
        // For `preset save` that is `preset`, whose closure then looks at its own subcommands.
        if (*r.command) return r.run(argv);
    }
    // Only for a line that parsed without selecting a command, which require_subcommand(1) rules
    // out; it keeps to the usage status.
    return 2;
}

}  // namespace control
