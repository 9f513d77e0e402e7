// Sound files through libsndfile: whole-file reads into interleaved floats, and writes that
// go to a temporary file beside the target and are renamed into place only when complete, so a
// failed run never leaves a half-written file or clobbers an existing one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace control {

struct Audio {
    int sampleRateHz = 0;
    int channels = 0;
    int format = 0;  // libsndfile's major type | subtype of the file it came from
    std::vector<float> samples;  // interleaved

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Throws std::runtime_error naming the file and the reason.
Audio readSoundFile(const std::string& path);

// The output format: the container from the output's extension (the input's container when the
// extension names none), the input's sample format when that container can hold it, else the
// container's usual one. `sampleFormat` ("pcm16", "pcm24", "pcm32", "float", "double") overrides.
int chooseOutputFormat(const std::string& outputPath, int inputFormat, const std::string& sampleFormat,
                       int channels, int sampleRateHz);

class SoundFileWriter {
public:
    // Creates the temporary file at once: an unwritable output folder fails here, before work.
    SoundFileWriter(const std::string& path, int format, int channels, int sampleRateHz);
    ~SoundFileWriter();
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;

    void write(const float* interleaved, std::size_t frames);
    // Closes the file and renames it over the target.
    void commit();

private:
    std::string target;
    std::string temporary;
    SNDFILE* file = nullptr;
    int channelCount;
    bool committed = false;
};

}  // namespace control
