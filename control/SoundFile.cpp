/*
 * Reads whole sound files into memory through libsndfile, picks a format for an output file and
 * writes that output in blocks. The reader's format value feeds the format choice, whose result
 * the writer's constructor takes. A writer fills a hidden temporary file, and the target path
 * changes only when commit renames that file over it. A writer destroyed without a successful
 * commit deletes its temporary file. Refused format choices throw std::invalid_argument, while
 * read and write failures throw std::runtime_error.
 */
#include "SoundFile.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace control {

Audio readSoundFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        throw std::runtime_error("cannot read '" + path + "': " + sf_strerror(nullptr));
    }
    Audio audio;
    audio.sampleRateHz = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    // Checked before the resize below, where a negative count cast to std::size_t would become a
    // huge size. Zero frames pass, giving an Audio with no samples.
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
        sf_close(file);
        throw std::runtime_error("cannot read '" + path + "': no audio in it");
    }
    audio.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    // Counts frames, not floats: 100 stereo frames fill 200 floats.
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    if (got < info.frames) {
        throw std::runtime_error("cannot read '" + path + "': the file ends early (" + std::to_string(got) +
                                 " of " + std::to_string(info.frames) + " frames)");
    }
    return audio;
}

namespace {

// Answers 0 when the extension is missing or unknown, which the caller takes as "use the input's
// container". A dot before the last slash belongs to a folder, so "takes.wav/out" has no
// extension.
int containerFor(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return 0;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    struct Ext { const char* name; int major; };
    static constexpr Ext known[] = {
        {"wav", SF_FORMAT_WAV}, {"flac", SF_FORMAT_FLAC}, {"ogg", SF_FORMAT_OGG}, {"oga", SF_FORMAT_OGG},
        {"aif", SF_FORMAT_AIFF}, {"aiff", SF_FORMAT_AIFF}, {"au", SF_FORMAT_AU}, {"caf", SF_FORMAT_CAF},
        {"w64", SF_FORMAT_W64}, {"rf64", SF_FORMAT_RF64},
    };
    for (const Ext& e : known) {
        if (ext == e.name) return e.major;
    }
    return 0;
}

int subtypeFor(const std::string& name) {
    if (name == "pcm16") return SF_FORMAT_PCM_16;
    if (name == "pcm24") return SF_FORMAT_PCM_24;
    if (name == "pcm32") return SF_FORMAT_PCM_32;
    if (name == "float") return SF_FORMAT_FLOAT;
    if (name == "double") return SF_FORMAT_DOUBLE;
    throw std::invalid_argument("--sample-format: unknown '" + name + "'; valid: pcm16, pcm24, pcm32, float, double");
}

// Asks libsndfile whether container, sample format, channel count and rate work together, without
// opening a file.
bool usable(int format, int channels, int rate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) != 0;
}

}  // namespace

int chooseOutputFormat(const std::string& outputPath, int inputFormat, const std::string& sampleFormat,
                       int channels, int sampleRateHz) {
    int major = containerFor(outputPath);
    if (major == 0) major = inputFormat & SF_FORMAT_TYPEMASK;
    // The two masks split the input's format into container and sample format, dropping its
    // byte-order bits. An empty name must not reach subtypeFor, which would throw.
    const int wanted = sampleFormat.empty() ? (inputFormat & SF_FORMAT_SUBMASK) : subtypeFor(sampleFormat);
    if (usable(major | wanted, channels, sampleRateHz)) return major | wanted;
    // A format asked for by name is refused rather than silently replaced; the fallbacks serve
    // only the inherited one.
    if (!sampleFormat.empty()) {
        throw std::invalid_argument("--sample-format " + sampleFormat + " cannot be stored in '" + outputPath + "'");
    }
    // The first fit wins, so order matters. A 16-bit PCM WAV going to "out.ogg" fails as PCM in
    // Ogg, fails again on the first fallback, then settles on Vorbis.
    for (int fallback : {SF_FORMAT_PCM_16, SF_FORMAT_VORBIS, SF_FORMAT_FLOAT, SF_FORMAT_PCM_24}) {
        if (usable(major | fallback, channels, sampleRateHz)) return major | fallback;
    }
    throw std::invalid_argument("cannot write '" + outputPath + "': no sample format of that file type holds " +
                                std::to_string(channels) + " channels at " + std::to_string(sampleRateHz) + " Hz");
}

SoundFileWriter::SoundFileWriter(const std::string& path, int format, int channels, int sampleRateHz)
    : target(path), channelCount(channels) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw std::runtime_error("cannot write '" + path + "': not a file name");
    struct stat st{};
    // Caught here because renaming a file onto a folder would fail only at commit, after all the
    // work.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw std::runtime_error("cannot write '" + path + "': it is a folder");
    }
    // The temporary file shares the target's folder, so the rename stays within one file system.
    // For "out/take.wav" the pattern is "out/.take.wav.XXXXXX".
    std::string pattern = (slash == std::string::npos ? std::string() : folder) + "." + base + ".XXXXXX";
    // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
    }
    temporary = name.data();
    // mkstemp makes the file private; the result gets the permissions a new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRateHz;
    file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file == nullptr) {
        const std::string reason = sf_strerror(nullptr);
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write '" + path + "': " + reason);
    }
    // The peak chunk carries the time of writing: without it two renders are byte-identical.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Integer formats clip instead of wrapping around when an effect goes over full scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

SoundFileWriter::~SoundFileWriter() {
    if (file != nullptr) sf_close(file);
    if (!committed && !temporary.empty()) ::unlink(temporary.c_str());
}

void SoundFileWriter::write(const float* interleaved, std::size_t frames) {
    const sf_count_t n = static_cast<sf_count_t>(frames);
    // A short count, as on a full disk, throws; the temporary file then goes when the writer is
    // destroyed.
    if (sf_writef_float(file, interleaved, n) != n) {
        throw std::runtime_error("cannot write '" + target + "': " + sf_strerror(file));
    }
}

void SoundFileWriter::commit() {
    // Closing can still write buffered data and the final header, so its result is checked before
    // the rename.
    const int rc = sf_close(file);
    // Cleared before either throw, so the destructor cannot close the handle twice.
    file = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write '" + target + "': " + sf_error_number(rc));
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        throw std::runtime_error("cannot write '" + target + "': " + std::strerror(errno));
    }
    // Set only after the rename succeeds; until then the destructor still removes the temporary
    // file.
    committed = true;
}

}  // namespace control
