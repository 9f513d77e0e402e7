// velothrix: the control application of the Velothrix voice changer plug-in.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "Commands.h"
#include "Settings.h"

int main(int argc, char** argv) {
    try {
        return control::runCommandLine(argc, argv);
    } catch (const control::UsageError& e) {
        std::fprintf(stderr, "velothrix: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velothrix: %s\n", e.what());
        return 1;
    }
}
