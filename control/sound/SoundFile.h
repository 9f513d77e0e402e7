// Sound files through libsndfile: whole-file reads into interleaved floats, and writes that
// never leave a half-written file or clobber an existing one. A regular file (or a new one) is
// written beside its target and renamed over it only when complete, keeping the old file's
// mode; a symbolic link is followed to its target; standard output ("-"), a FIFO or a device
// gets the finished file copied into it, since a sound file's header is only known at the end.
// So does an existing file in a folder the user may not write to: it is written in the
// temporary folder and copied over the file at the end. In a shared folder such as /tmp, a
// link, FIFO, device or file of another user is refused (sound/SharedFolder.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

typedef struct sf_private_tag SNDFILE;

namespace control {

// "-": standard input or standard output.
inline constexpr char standardStream[] = "-";

struct Audio {
    int sampleRateHz = 0;
    int channels = 0;
    int format = 0;                 // libsndfile's major type | subtype of the file it came from
    std::vector<float> samples;     // interleaved
    std::size_t missingFrames = 0;  // frames the header promised that the file does not hold

    std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

// Throws std::runtime_error naming the file and the reason. "-" reads standard input.
Audio readSoundFile(const std::string& path);

// The output format: the file type from `type` when given, else from the output's extension
// (through libsndfile's own table of types); "-" without a type keeps the input's type. The
// input's sample format is kept when the type holds it and it is plain PCM or float, else the
// type's usual one. `sampleFormat` ("pcm16", "pcm24", "pcm32", "float", "double") overrides.
// Throws UsageError for an unknown type, listing the known ones.
int chooseOutputFormat(const std::string& outputPath, int inputFormat, const std::string& sampleFormat, int channels,
                       int sampleRateHz, const std::string& type = {});

// The format a recording is kept in: 32-bit float, in the type the file's name gives. Throws
// UsageError naming the types that hold it when that one does not.
int recordingFormat(const std::string& path, int channels, int sampleRateHz);

// The file types libsndfile here can write, as extensions ("wav, aiff, ...").
std::string knownTypes();

// True when both names are the same file (through links), or both are "-".
bool sameFile(const std::string& a, const std::string& b);

class SoundFileWriter {
public:
    // Creates the temporary file at once: an output that cannot be written fails here, before
    // work. A new file gets `newFileMode` less the umask.
    SoundFileWriter(const std::string& path, int format, int channels, int sampleRateHz, unsigned newFileMode = 0666);
    ~SoundFileWriter();
    SoundFileWriter(const SoundFileWriter&) = delete;
    SoundFileWriter& operator=(const SoundFileWriter&) = delete;

    // Integer formats clip at full scale; float ones keep what they are given.
    bool clips() const { return integerFormat; }
    void write(const float* interleaved, std::size_t frames);
    // Closes the file and puts it in place.
    void commit();

private:
    // How the finished file reaches its place.
    enum class Landing { rename, copyInto, standardOutput };

    void inspectTarget(const std::string& shown);
    int makeTemporary(const std::string& shown, unsigned newFileMode);
    void copyOut(const std::string& shown);

    std::string target;     // what the user named
    std::string finalPath;  // where the result lands (a link's target)
    std::string temporary;
    SNDFILE* file = nullptr;
    int channelCount;
    Landing landing = Landing::rename;
    bool exists = false;  // finalPath is there already
    unsigned keptMode = 0;
    // The file checked at the start, which copyInto must find there again.
    unsigned long long device = 0, inode = 0;
    bool integerFormat = false;
    bool committed = false;
};

}  // namespace control
