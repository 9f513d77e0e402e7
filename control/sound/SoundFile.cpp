/*
 * Reads whole sound files into float samples, picks output formats, and writes results so that the
 * target stays untouched until commit(). Reading goes through libsndfile, from a path or from
 * standard input buffered in memory. A writer first inspects its target, then encodes into a
 * temporary file; commit() closes that file and either renames it over the target or copies it
 * into standard output, a FIFO, a device or a file whose folder is not writable. The field landing
 * carries that choice between the steps, and a writer destroyed without a commit removes its
 * temporary file.
 */
#include "sound/SoundFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "settings/UsageError.h"
#include "process/StopSignal.h"
#include "sound/SharedFolder.h"

// Files are opened as bytes: the Windows runtime would otherwise translate line ends and stop at
// a Ctrl-Z. POSIX files have no text mode.
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace control {

namespace {

// Standard input held in memory, so that libsndfile can seek in it as in a file.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    // Kept between 0 and bytes.size() by memSeek and memRead, which the subtraction in memRead
    // relies on.
    sf_count_t position = 0;
};

sf_count_t memLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
// Out-of-range targets are clamped, not refused: in 100 bytes, offset -10 from the end gives 90
// and offset 200 from the start gives 100. The return value is the position really reached.
sf_count_t memSeek(sf_count_t offset, int whence, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
    sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->position + offset : size + offset;
    m->position = std::clamp<sf_count_t>(to, 0, size);
    return m->position;
}
// Hands out what is left when less than count remains: at position 90 of 100, a request for 64
// copies 10 bytes, and the next one returns 0 as end of file.
sf_count_t memRead(void* data, sf_count_t count, void* user) {
    auto* m = static_cast<MemoryFile*>(user);
    const sf_count_t n = std::min(count, static_cast<sf_count_t>(m->bytes.size()) - m->position);
    if (n <= 0) return 0;
    std::memcpy(data, m->bytes.data() + m->position, static_cast<std::size_t>(n));
    m->position += n;
    return n;
}
// Fills the write slot of the callback table; the stream is opened with SFM_READ, so there is
// nothing to store.
sf_count_t memWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// Collects input until end of file, so the length is known before libsndfile asks memLength for
// it. Memory use grows with the whole input.
MemoryFile slurpStandardInput() {
    MemoryFile m;
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is repeated only while stopSignal() is 0; otherwise the
            // interruption ends the run as an error.
            if (errno == EINTR && stopSignal() == 0) continue;
            throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        m.bytes.insert(m.bytes.end(), buffer, buffer + n);
    }
    return m;
}

std::string lowercase(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which bytes above 127 would be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct FileType {
    std::string extension;
    int format;  // major type, with a subtype where the extension names one (opus, mp3)
};

// libsndfile's own table of major types, first type for each extension, plus the usual
// names its table does not carry.
const std::vector<FileType>& fileTypes() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // rest of the program.
    static const std::vector<FileType> types = [] {
        std::vector<FileType> t;
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i) {
            SF_FORMAT_INFO info{};
            // The format field is the table index going in and the major type coming back.
            info.format = i;
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0 || info.extension == nullptr)
                continue;
            const std::string ext = lowercase(info.extension);
            if (std::none_of(t.begin(), t.end(), [&](const FileType& f) { return f.extension == ext; })) {
                t.push_back({ext, info.format});
            }
        }
        // Looks for the bare major type, so the extra names below are offered only when this build
        // of libsndfile lists their container.
        auto has = [&](int major) {
            return std::any_of(t.begin(), t.end(), [&](const FileType& f) { return f.format == major; });
        };
        if (has(SF_FORMAT_AIFF)) t.push_back({"aif", SF_FORMAT_AIFF});
        if (has(SF_FORMAT_OGG)) {
            t.push_back({"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS});
            t.push_back({"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS});
        }
        if (has(SF_FORMAT_MPEG)) t.push_back({"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III});
        return t;
    }();
    return types;
}

std::string extensionOf(const std::string& path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
    return lowercase(path.substr(dot + 1));
}

int subtypeFor(const std::string& name) {
    if (name == "pcm16") return SF_FORMAT_PCM_16;
    if (name == "pcm24") return SF_FORMAT_PCM_24;
    if (name == "pcm32") return SF_FORMAT_PCM_32;
    if (name == "float") return SF_FORMAT_FLOAT;
    if (name == "double") return SF_FORMAT_DOUBLE;
    throw UsageError("--sample-format: unknown '" + name + "'; valid: pcm16, pcm24, pcm32, float, double");
}

// The uncompressed subtypes that chooseOutputFormat may carry over from the input. Any other
// subtype sends it to its fallback list.
bool plainSubtype(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return true;
        default: return false;
    }
}

// Asks libsndfile whether container, subtype, channel count and rate go together, without opening
// a file.
bool usable(int format, int channels, int rate) {
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    return sf_format_check(&info) != 0;
}

// Text of a libsndfile error on a file that was opened (or nullptr), or of errno.
std::string reasonOf(SNDFILE* file) {
    const char* text = sf_strerror(file);
    return text != nullptr ? text : "unknown error";
}

}  // namespace

// Opens the source, checks its header, estimates what a truncated file lacks, then reads all
// samples at once. Truncated audio is returned with missingFrames set, not refused, unless nothing
// at all could be read.
Audio readSoundFile(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = nullptr;
    MemoryFile memory;
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    const std::string shown = path == standardStream ? "standard input" : "'" + path + "'";
    if (path == standardStream) {
        memory = slurpStandardInput();
        // The library keeps the address of memory and reads through it until sf_close, so memory
        // must outlive file.
        file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    } else {
        struct stat st {};
        // Caught before the open so that the message says plainly what is wrong. A failing stat is
        // left for sf_open to report.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            throw std::runtime_error("cannot read " + shown + ": it is a folder");
        }
        file = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (file == nullptr) {
        std::string reason = reasonOf(nullptr);
        // When the path is missing or unreadable, the system's reason replaces the library's.
        if (path != standardStream && ::access(path.c_str(), R_OK) != 0) reason = std::strerror(errno);
        throw std::runtime_error("cannot read " + shown + ": " + reason);
    }
    Audio audio;
    audio.sampleRateHz = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    // Zero frames is allowed: an empty recording comes back with no samples and no error.
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) {
        sf_close(file);
        throw std::runtime_error("cannot read " + shown + ": no audio in it");
    }
    // A WAV-like header that promises more data than the file holds: libsndfile reads what is
    // there and notes the promised length in its log as "data : N (should be M)".
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    if (const char* line = std::strstr(log, "data : ")) {
        unsigned long long promised = 0, actual = 0;
        SF_INFO probe = info;
        // Bytes of one frame across all channels, 6 for 24-bit stereo. Subtypes without a fixed
        // sample size give 0, which switches the estimate below off.
        const int bytesPerFrame = [&] {
            switch (probe.format & SF_FORMAT_SUBMASK) {
                case SF_FORMAT_PCM_S8:
                case SF_FORMAT_PCM_U8: return 1;
                case SF_FORMAT_PCM_16: return 2;
                case SF_FORMAT_PCM_24: return 3;
                case SF_FORMAT_PCM_32:
                case SF_FORMAT_FLOAT: return 4;
                case SF_FORMAT_DOUBLE: return 8;
                default: return 0;
            }
        }() * info.channels;
        // Both numbers are byte counts. For 16-bit stereo, 4000 promised and 3000 present leave
        // 1000 bytes, or 250 missing frames at 4 bytes each. A log line without the bracketed part
        // yields one number and is ignored.
        if (std::sscanf(line, "data : %llu (should be %llu)", &promised, &actual) == 2 && promised > actual &&
            bytesPerFrame > 0) {
            audio.missingFrames = static_cast<std::size_t>((promised - actual) / static_cast<unsigned>(bytesPerFrame));
        }
    }
    audio.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    // The decoder can also stop short of the frame count it announced: with 900 of 1000 frames
    // read, 100 are added to missingFrames and the buffer is cut to 900, so no silent padding is
    // passed off as audio. A negative count is treated as 0.
    if (got < info.frames) {
        audio.missingFrames += static_cast<std::size_t>(info.frames - std::max<sf_count_t>(got, 0));
        audio.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) *
                             static_cast<std::size_t>(info.channels));
    }
    // Separates a file that lost all its audio from one that is truly empty, which passes.
    if (audio.samples.empty() && audio.missingFrames > 0) {
        throw std::runtime_error("cannot read " + shown + ": it holds none of the audio its header announces");
    }
    return audio;
}

std::string knownTypes() {
    std::string names;
    for (const FileType& t : fileTypes()) {
        if (!names.empty()) names += ", ";
        names += t.extension;
    }
    return names;
}

// Picks the container first: an explicit type beats the extension of the path, and with neither
// the input's container is kept. The subtype then comes from sampleFormat, from the extension's
// own entry, from the input, or from the fallback list, in that order. An unknown type name or an
// impossible sample format throws UsageError; a container that cannot take this channel count and
// rate throws runtime_error.
int chooseOutputFormat(const std::string& outputPath, int inputFormat, const std::string& sampleFormat, int channels,
                       int sampleRateHz, const std::string& type) {
    const std::string ext = !type.empty()                  ? lowercase(type)
                            : outputPath == standardStream ? std::string()
                                                           : extensionOf(outputPath);
    int chosen = 0;
    if (ext.empty()) {
        chosen = inputFormat & SF_FORMAT_TYPEMASK;
    } else {
        for (const FileType& t : fileTypes()) {
            // There is no break, so the last match wins and the names appended at the end of
            // fileTypes() take precedence over an equal name from the library's table.
            if (t.extension == ext) chosen = t.format;
        }
        if (chosen == 0) {
            const std::string what =
                type.empty() ? "unknown file type '." + ext + "'" : "--type: unknown file type '" + type + "'";
            throw UsageError(what + "; known types: " + knownTypes());
        }
    }
    const int major = chosen & SF_FORMAT_TYPEMASK;
    const std::string name = outputPath == standardStream ? "standard output" : "'" + outputPath + "'";
    if (!sampleFormat.empty()) {
        // Only the major type is used, which drops any subtype the extension brought: pcm16 with
        // an .opus name asks for 16-bit PCM in Ogg, and that is turned down instead of being
        // swapped for Opus.
        const int wanted = major | subtypeFor(sampleFormat);
        if (usable(wanted, channels, sampleRateHz)) return wanted;
        throw UsageError("--sample-format " + sampleFormat + " cannot be stored in " + name);
    }
    // An entry such as opus or mp3 fixes its codec, so no other subtype is tried when that one
    // does not fit.
    if ((chosen & SF_FORMAT_SUBMASK) != 0) {
        if (usable(chosen, channels, sampleRateHz)) return chosen;
    } else {
        // Keeps the input's precision where the new container can hold it: 24-bit WAV to FLAC
        // stays 24-bit. Float has no place in FLAC, so it moves on to the list below and becomes
        // 16-bit.
        const int kept = inputFormat & SF_FORMAT_SUBMASK;
        if (plainSubtype(kept) && usable(major | kept, channels, sampleRateHz)) return major | kept;
        // The order is the preference, since the first subtype the container accepts is returned.
        for (int fallback : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24, SF_FORMAT_FLOAT, SF_FORMAT_VORBIS, SF_FORMAT_OPUS,
                             SF_FORMAT_MPEG_LAYER_III, SF_FORMAT_PCM_S8, SF_FORMAT_ULAW, SF_FORMAT_GSM610}) {
            if (usable(major | fallback, channels, sampleRateHz)) return major | fallback;
        }
    }
    throw std::runtime_error("cannot write " + name + ": that file type holds no " + std::to_string(channels) +
                             "-channel audio at " + std::to_string(sampleRateHz) + " Hz");
}

// Passing float WAV as the input format makes a path without an extension a float WAV. The result
// must be checked because chooseOutputFormat quietly falls back to another subtype when the
// container has no float.
int recordingFormat(const std::string& path, int channels, int sampleRateHz) {
    const int chosen = chooseOutputFormat(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, {}, channels, sampleRateHz);
    if ((chosen & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) return chosen;
    std::string holding;
    for (const FileType& t : fileTypes()) {
        // Entries that carry their own subtype are skipped, as adding the float bits to them would
        // not make a meaningful format.
        if ((t.format & SF_FORMAT_SUBMASK) != 0 || !usable(t.format | SF_FORMAT_FLOAT, channels, sampleRateHz))
            continue;
        if (!holding.empty()) holding += ", ";
        holding += t.extension;
    }
    throw UsageError("a recording keeps 32-bit float samples, which '" + path +
                     "' cannot hold: name a file of a type that does (" + holding + ")");
}

// The standard stream equals only itself. Two paths are compared by identity if both exist, which
// also catches hard links and symbolic links, and by resolved name otherwise.
bool sameFile(const std::string& a, const std::string& b) {
    if (a == standardStream || b == standardStream) return a == b;
    // The file's identity (device and inode, or volume and file index on Windows).
    std::error_code same;
    if (std::filesystem::exists(a, same) && std::filesystem::exists(b, same)) {
        const bool equal = std::filesystem::equivalent(a, b, same);
        if (!same) return equal;
    }
    std::error_code ec1, ec2;
    // Handles paths whose last parts do not exist yet. If either cannot be resolved, the two count
    // as different.
    const auto ca = std::filesystem::weakly_canonical(a, ec1);
    const auto cb = std::filesystem::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

namespace {

// The path a rename must land on: a symbolic link's final target (a dangling link's too). Each
// entry on the way must pass the shared-folder rule.
std::string followLinks(const std::string& path, const std::string& shown) {
    std::string p = path;
    // The limit ends a loop of links that point at each other, which would otherwise never reach a
    // target.
    for (int hops = 0; hops < 40; ++hops) {
        refuseForeignEntry(p, shown);
        struct stat st {};
        // Stops at the first entry that is no link, or at a name where nothing exists yet, which
        // is where a dangling link leads.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        const auto to = std::filesystem::read_symlink(p, ec);
        if (ec) return p;
        // A relative target is read from the link's own folder: /a/b/link pointing to ../x.wav
        // continues at /a/b/../x.wav.
        p = to.is_absolute() ? to.string() : (std::filesystem::path(p).parent_path() / to).string();
    }
    throw std::runtime_error("cannot write " + shown + ": too many levels of symbolic links");
}

std::string temporaryFolder() {
#ifdef _WIN32
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    if (!ec) return folder.string();
#endif
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; an unset, empty or relative one gives /tmp.
    return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

// Copies everything from the start of one descriptor to the current position of the other. It
// closes neither, so both stay the caller's to close.
void copyInto(int from, int to, const std::string& name) {
    if (::lseek(from, 0, SEEK_SET) != 0) throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
        }
        // A write may take only part of the buffer: if 4096 of 65536 bytes go out, the next round
        // sends the remaining 61440 from there. A result of 0 counts as failure, so the loop
        // cannot spin without progress.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<unsigned>(n - done));
            // Writing to a pipe can block for as long as its reader is idle, so an interruption is
            // retried only while no stop signal has been noted.
            if (w < 0 && errno == EINTR && stopSignal() == 0) continue;
            if (w <= 0) throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
            done += w;
        }
    }
}

// Opens the place checked at the start, and only that: an entry put there since (a link, or
// another file where a FIFO was) is refused. A regular file is emptied once it is the one.
int openChecked(const std::string& path, unsigned long long device, unsigned long long inode,
                const std::string& shown) {
    // Opening a FIFO waits for its reader; a stop signal ends the wait.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_BINARY | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
    // The descriptor is examined, not the path, so the answer holds for the very file that will be
    // written even if the name changes again.
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0;
#ifndef _WIN32
    // Windows reports no file identity here, and has no links that the runtime would follow.
    same = same && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
#else
    (void)device;
    (void)inode;
#endif
    if (!same) {
        ::close(fd);
        throw std::runtime_error("cannot write " + shown + ": it was replaced by something else meanwhile");
    }
    // Emptying waits until the identity is confirmed, which is why the open above does not pass
    // O_TRUNC. FIFOs and devices have no length to cut.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        // Saved because close may change errno before the message is built.
        const int saved = errno;
        ::close(fd);
        throw std::runtime_error("cannot write " + shown + ": " + std::strerror(saved));
    }
    return fd;
}

// mkstemp overwrites the six X characters in place, so it gets a writable, terminated copy. The
// caller's string takes the real name only on success.
int makeUnique(std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd >= 0) pattern = name.data();
    return fd;
}

}  // namespace

// The target must be inspected before the temporary file is made, since landing, finalPath and the
// kept mode decide where that file goes and what permissions it gets.
SoundFileWriter::SoundFileWriter(const std::string& path, int format, int channels, int sampleRateHz,
                                 unsigned newFileMode)
    : target(path), channelCount(channels) {
    const int subtype = format & SF_FORMAT_SUBMASK;
    integerFormat = subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
    const std::string shown = path == standardStream ? "standard output" : "'" + path + "'";
    inspectTarget(shown);
    const int fd = makeTemporary(shown, newFileMode);
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = sampleRateHz;
    // SF_TRUE hands the descriptor to libsndfile, so sf_close closes it as well.
    file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file == nullptr) {
        // The reason is fetched before the cleanup calls. The cleanup is done here because a
        // constructor that throws never reaches its destructor.
        const std::string reason = reasonOf(nullptr);
        ::close(fd);
        ::unlink(temporary.c_str());
        temporary.clear();
        throw std::runtime_error("cannot write " + shown + ": " + reason);
    }
    // The peak chunk carries the time of writing: without it two renders are byte-identical.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Integer formats clip instead of wrapping around when an effect goes over full scale.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

// Settles how the result will reach its target, without changing anything there. A missing target
// returns early with exists not set, so makeTemporary treats it as a new file.
void SoundFileWriter::inspectTarget(const std::string& shown) {
    if (target == standardStream) {
        landing = Landing::standardOutput;
        return;
    }
    finalPath = followLinks(target, shown);
    struct stat st {};
    if (::lstat(finalPath.c_str(), &st) != 0) return;
    exists = true;
    // Remembered so that openChecked can tell at commit time whether the same entry is still
    // there.
    device = static_cast<unsigned long long>(st.st_dev);
    inode = static_cast<unsigned long long>(st.st_ino);
    if (S_ISDIR(st.st_mode)) throw std::runtime_error("cannot write " + shown + ": it is a folder");
    if (S_ISREG(st.st_mode)) {
        // Permission bits of the file to be replaced; makeTemporary puts them on the new one,
        // since a rename would otherwise bring the temporary file's mode along.
        keptMode = static_cast<unsigned>(st.st_mode & 07777);
        return;
    }
    landing = Landing::copyInto;  // a FIFO or a device: written in place, never replaced
    if (::access(finalPath.c_str(), W_OK) != 0) {
        throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
    }
}

// Creates the file that is encoded into and returns its open descriptor, with its name in
// temporary. It may change landing from rename to copyInto, so commit() must look at landing
// afresh.
int SoundFileWriter::makeTemporary(const std::string& shown, unsigned newFileMode) {
    if (landing == Landing::rename) {
        // Beside the result, so that the rename stays on one file system.
        const std::filesystem::path where(finalPath);
        const std::string base = where.filename().string();
        if (base.empty() || base == "." || base == "..")
            throw std::runtime_error("cannot write " + shown + ": not a file name");
        // For music/out.wav the pattern is music/.out.wav.XXXXXX, a hidden name next to the
        // result.
        std::string pattern = (where.parent_path() / ("." + base + ".XXXXXX")).string();
        const int fd = makeUnique(pattern);
        if (fd >= 0) {
            temporary = pattern;
            // mkstemp makes the file private; the result gets the mode of the file it replaces,
            // or the one a new file would get.
            mode_t mode = static_cast<mode_t>(keptMode);
            if (!exists) {
                // The mask can only be read by setting it, so it is set to 0 and put straight
                // back.
                const auto mask = static_cast<mode_t>(::umask(0));
                ::umask(mask);
                // A requested 0666 under mask 022 becomes 0644, while a requested 0600 stays 0600.
                // Execute bits are dropped.
                mode = static_cast<mode_t>(newFileMode & 0666 & ~mask);
            }
            ::fchmod(fd, mode);
            return fd;
        }
        // A folder the user may not write to, holding a file the user may: the file is made
        // elsewhere and copied over this one at the end, so a failed run leaves it whole.
        const int saved = errno;
        // Copying is a way out only for an existing, writable file in a folder that denies
        // permission. A new file, or a failure such as a full disk, ends here.
        if (!exists || (saved != EACCES && saved != EPERM) || ::access(finalPath.c_str(), W_OK) != 0) {
            throw std::runtime_error("cannot write " + shown + ": " + std::strerror(saved));
        }
        landing = Landing::copyInto;
    }
    // Reached for standard output, FIFOs, devices and the fallback above. Encoding needs a
    // seekable file, because headers are completed at the end, and a pipe offers none.
    std::string pattern = temporaryFolder() + "/velothrix-output-XXXXXX";
    const int fd = makeUnique(pattern);
    if (fd < 0) throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
    temporary = pattern;
    return fd;
}

// Closing comes before the removal, and a failure to close goes unreported here, so only commit()
// can confirm that a result is complete.
SoundFileWriter::~SoundFileWriter() {
    if (file != nullptr) sf_close(file);
    if (!committed && !temporary.empty()) ::unlink(temporary.c_str());
}

void SoundFileWriter::write(const float* interleaved, std::size_t frames) {
    const sf_count_t n = static_cast<sf_count_t>(frames);
    if (n > 0 && sf_writef_float(file, interleaved, n) != n) {
        // Saved at once, since fetching the library's text could change errno.
        const int saved = errno;
        std::string reason = reasonOf(file);
        // For a size limit, a full disk or an exhausted quota the system's own words tell the user
        // more than the library's.
        if (saved == EFBIG || saved == ENOSPC || saved == EDQUOT) reason = std::strerror(saved);
        throw std::runtime_error("cannot write " +
                                 (target == standardStream ? std::string("standard output") : "'" + target + "'") +
                                 ": " + reason);
    }
}

void SoundFileWriter::copyOut(const std::string& shown) {
    // Closing would delete the temporary file; reopen it by name to copy it out first.
    const int rc = sf_close(file);
    // Cleared before any throw, so that the destructor does not close the file a second time.
    file = nullptr;
    // Closing writes out the last data and the final header, so an error here means the temporary
    // file is incomplete and must not be copied.
    if (rc != 0) throw std::runtime_error("cannot write " + shown + ": " + sf_error_number(rc));
    const int from = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
    if (from < 0) throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
    // Standard output doubles as the mark for "nothing of ours to close": if openChecked throws,
    // to still holds it and the handler leaves it open.
    int to = STDOUT_FILENO;
    try {
        if (landing == Landing::copyInto) to = openChecked(finalPath, device, inode, shown);
        copyInto(from, to, shown);
    } catch (...) {
        ::close(from);
        if (to != STDOUT_FILENO) ::close(to);
        throw;
    }
    ::close(from);
    // Some file systems report a failed write only on close, so the result is checked before the
    // copy counts as done.
    if (to != STDOUT_FILENO && ::close(to) != 0)
        throw std::runtime_error("cannot write " + shown + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    temporary.clear();
}

// Call it once, after the last write(). Any failure throws with committed still false, so the
// destructor removes the temporary file if its name is still held.
void SoundFileWriter::commit() {
    const std::string shown = target == standardStream ? "standard output" : "'" + target + "'";
    if (landing != Landing::rename) {
        copyOut(shown);
        committed = true;
        return;
    }
    // The file must be closed before the rename, so that the target name never shows a result
    // without its final header.
    const int rc = sf_close(file);
    file = nullptr;
    if (rc != 0) throw std::runtime_error("cannot write " + shown + ": " + sf_error_number(rc));
    // Replaces the file there on every platform (the Windows runtime's rename would refuse).
    std::error_code renamed;
    std::filesystem::rename(temporary, finalPath, renamed);
    if (renamed) throw std::runtime_error("cannot write " + shown + ": " + renamed.message());
    committed = true;
}

}  // namespace control
