// The command line of `velothrix`: one CLI11 subcommand per command.
#pragma once

namespace control {

// Parses argv and runs the command; throws UsageError or std::runtime_error on failure.
int runCommandLine(int argc, char** argv);

}  // namespace control
