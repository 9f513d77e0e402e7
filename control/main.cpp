// velothrix: the control application of the Velothrix voice changer plug-in.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "Commands.h"
#include "Settings.h"
#include "StopSignal.h"

// Turns what the command throws into an exit code: 128 plus the signal's number for a stop, so 130
// for SIGINT, which is 2; then 2 for wrong usage and 1 for other failures.
int main(int argc, char** argv) {
    try {
        return control::runCommandLine(argc, argv);
    } catch (const control::Stopped& e) {
        std::fprintf(stderr, "velothrix: %s; nothing was written\n", e.what());
        return 128 + e.signalNumber;
    } catch (const control::UsageError& e) {
        std::fprintf(stderr, "velothrix: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velothrix: %s\n", e.what());
        return 1;
    }
}
