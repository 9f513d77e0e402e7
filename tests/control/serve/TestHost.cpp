// Plays a 440 Hz tone at half scale through the plug-in in 480-frame blocks at real-time pace,
// as a live host would, and prints the output's RMS every 100 ms: "rms 0.353553".
// usage: control_test_host PLUGIN SECONDS
#include <Plugin.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// The order of calls matters: rate and block size are set between open and resume, and blocks run
// only between resume and close.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: control_test_host PLUGIN SECONDS\n");
        return 2;
    }
    try {
        // Declared before the plug-in so that it is destroyed after it, also when an exception
        // unwinds.
        host::Module module(argv[1]);
        host::Plugin plugin(module);
        plugin.open();
        plugin.setSampleRate(48000.0f);
        plugin.setBlockSize(480);
        plugin.resume();
        const double seconds = std::atof(argv[2]);
        constexpr int block = 480;
        std::vector<float> in(block), out(block);
        double sumSquares = 0.0;
        long frame = 0;
        auto next = std::chrono::steady_clock::now();
        const long total = static_cast<long>(seconds * 48000);
        while (frame < total) {
            // The phase comes from the absolute frame number, so the sine runs on unbroken across
            // blocks.
            for (int i = 0; i < block; ++i) {
                in[static_cast<std::size_t>(i)] =
                    0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame + i) / 48000.0));
            }
            float* ins[] = {in.data()};
            float* outs[] = {out.data()};
            plugin.processReplacing(ins, outs, block);
            for (float s : out) sumSquares += static_cast<double>(s) * s;
            frame += block;
            // 4800 frames are ten blocks and 44 whole periods, so an unchanged tone gives 0.5 /
            // sqrt(2) = 0.353553 in each window.
            if (frame % 4800 == 0) {
                std::printf("rms %.6f\n", std::sqrt(sumSquares / 4800));
                std::fflush(stdout);
                sumSquares = 0.0;
            }
            // The deadline moves by 480 / 48000 s = 10 ms from the last deadline, not from now, so
            // processing time does not add up to drift.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        plugin.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "control_test_host: %s\n", e.what());
        return 1;
    }
    return 0;
}
