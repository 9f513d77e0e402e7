// velothrix: the control application of the Velothrix voice changer plug-in.
#include <CLI/CLI.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <iostream>

#include "cli/Commands.h"
#include "settings/Settings.h"
#include "process/StopSignal.h"

int main(int argc, char** argv) {
#ifdef _WIN32
    // Sound files pass through the standard streams ('-') byte for byte.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    try {
        return control::runCommandLine(argc, argv);
    } catch (const control::Stopped& e) {
        std::fprintf(stderr, "velothrix: %s; nothing was written\n", e.what());
        return 128 + e.signalNumber;
    } catch (const control::UsageError& e) {
        std::fprintf(stderr, "velothrix: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        // A call that a stop signal interrupted fails with its own words; the signal is the cause.
        if (const int signalNumber = control::stopSignal()) {
            std::fprintf(stderr, "velothrix: %s; nothing was written\n", control::Stopped(signalNumber).what());
            return 128 + signalNumber;
        }
        std::fprintf(stderr, "velothrix: %s\n", e.what());
        return 1;
    }
}
