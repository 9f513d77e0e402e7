/*
 * Redraws one bar in place on a terminal: update() prints only when the whole percentage changes,
 * and finish(), which the destructor also runs, ends the line at most once.
 */
#include "render/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace control {

Progress::Progress(std::string labelText, std::size_t totalUnits)
    : label(std::move(labelText)), total(totalUnits), active(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { finish(); }

void Progress::update(std::size_t done) {
    if (!active || total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == lastPercent) return;
    lastPercent = percent;
    constexpr int width = 40;
    // At 37 percent, 37 * 40 / 100 gives 14 marks, and 26 spaces fill the rest.
    const int filled = percent * width / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label.c_str(), filled, "########################################",
                 width - filled, "", percent);
    std::fflush(stderr);
}

void Progress::finish() {
    if (!active) return;
    // Still -1 when no bar was drawn, and then there is no line to end.
    if (lastPercent >= 0) std::fputc('\n', stderr);
    active = false;
}

}  // namespace control
