/* The Windows trees' older RNNoise built for Linux, for noise_reduction_bench. Its names are
 * those of the Linux build's RNNoise, so it is a module of its own whose only exports are these
 * (everything else is built hidden). */
#include <rnnoise.h>

#define VELOTHRIX_EXPORT __attribute__((visibility("default")))

VELOTHRIX_EXPORT void* velothrixWindowsDenoiserCreate(void) { return rnnoise_create(NULL); }

VELOTHRIX_EXPORT float velothrixWindowsDenoiserFrame(void* state, float* out, const float* in) {
    return rnnoise_process_frame((DenoiseState*)state, out, in);
}

VELOTHRIX_EXPORT void velothrixWindowsDenoiserDestroy(void* state) { rnnoise_destroy((DenoiseState*)state); }
