// The pitch workload linked against Debian's shared SoundTouch (libsoundtouch1), for soundtouch_bench.
#include "PitchWorkload.h"

// C linkage keeps the names unmangled, as the benchmark looks them up with dlsym.
#define VELOTHRIX_EXPORT extern "C" __attribute__((visibility("default")))

VELOTHRIX_EXPORT void* velothrixDebianPitchCreate(int pitchCase) {
    return new benchsupport::PitchWorkload(static_cast<benchsupport::PitchCase>(pitchCase));
}

VELOTHRIX_EXPORT unsigned velothrixDebianPitchSecond(void* workload) {
    return static_cast<benchsupport::PitchWorkload*>(workload)->second();
}

// The workload is deleted by the same module that allocated it, which is why callers get this
// function.
VELOTHRIX_EXPORT void velothrixDebianPitchDestroy(void* workload) {
    delete static_cast<benchsupport::PitchWorkload*>(workload);
}
