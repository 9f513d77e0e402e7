// Plays a 440 Hz tone at half scale from the JACK port tone:out into the port named on the
// command line, until SIGTERM: the voice the control page's meter test sends through
// `velothrix live`. usage: page_tone_client PORT
#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

std::atomic<bool> stopping{false};
jack_port_t* port = nullptr;
double phase = 0.0;
double step = 0.0;

extern "C" void onSignal(int) { stopping.store(true); }

int process(jack_nframes_t frames, void*) {
    auto* out = static_cast<float*>(jack_port_get_buffer(port, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(0.5 * std::sin(phase));
        phase = std::fmod(phase + step, 2.0 * M_PI);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: page_tone_client PORT\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    jack_status_t status{};
    jack_client_t* client = jack_client_open("tone", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "page_tone_client: no JACK server\n");
        return 1;
    }
    step = 2.0 * M_PI * 440.0 / jack_get_sample_rate(client);
    port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(client, process, nullptr);
    if (port == nullptr || jack_activate(client) != 0) return 1;
    // The port to play into may appear a moment later than we do.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int rc = 0;
    while ((rc = jack_connect(client, jack_port_name(port), argv[1])) != 0 && rc != EEXIST) {
        if (stopping.load() || std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "page_tone_client: cannot connect to %s\n", argv[1]);
            jack_client_close(client);
            return 1;
        }
        ::usleep(50000);
    }
    std::printf("playing into %s\n", argv[1]);
    std::fflush(stdout);
    while (!stopping.load()) ::usleep(20000);
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
