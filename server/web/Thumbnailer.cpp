#include "Thumbnailer.h"

#include "FileDescriptor.h"
#include "JpegHeader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The largest picture decoded. 2^26 pixels (67 megapixels) covers the 64-megapixel sensors of
// current phones. A sequential JPEG decoded at 1/8 scale needs memory for its output only, but
// a progressive one makes the decoder keep every coefficient of the whole picture (about
// 3 bytes a pixel with 4:2:0 colour), so those get a quarter of that: about 50 MB at most.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxProgressivePixels = std::uint64_t{1} << 24;
// A phone photo is a few MB; anything far larger is not one, and it is read into memory whole.
constexpr std::uintmax_t kMaxSourceBytes = 64u << 20;
constexpr unsigned kMaxLongestEdge = 4096;
constexpr int kQuality = 85;
constexpr int kChannels = 3; // TJPF_RGB

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels; // rows of RGB, top first
};

struct HandleCloser {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboHandle = std::unique_ptr<void, HandleCloser>;

std::optional<std::vector<unsigned char>> readSource(const std::filesystem::path& source) {
    // O_NONBLOCK so that a FIFO in the way cannot stall us before fstat says it is no file.
    FileDescriptor file(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size <= 0 || static_cast<std::uintmax_t>(status.st_size) > kMaxSourceBytes)
        return std::nullopt;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The smallest scale that still leaves the longer edge at least `target` pixels, so that the
// final reduction has full detail to average; 1/1 when the picture is already small.
tjscalingfactor chooseScale(int width, int height, unsigned target) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    const int longer = std::max(width, height);
    for (int index = 0; factors && index < count; ++index) {
        const tjscalingfactor factor = factors[index];
        if (factor.num > factor.denom)
            continue; // never enlarge
        const int scaled = TJSCALED(longer, factor);
        if (scaled >= static_cast<int>(target) && scaled < TJSCALED(longer, best))
            best = factor;
    }
    return best;
}

// Averages the source pixels that fall on each target pixel (a box filter), which keeps the
// thumbnail free of the aliasing that plain sampling gives.
Image shrink(const Image& source, int width, int height) {
    if (width == source.width && height == source.height)
        return source;
    Image target{width, height,
                 std::vector<unsigned char>(std::size_t(width) * height * kChannels)};
    for (int y = 0; y < height; ++y) {
        const int top = static_cast<int>(std::int64_t{y} * source.height / height);
        const int bottom =
            std::max(top + 1, static_cast<int>(std::int64_t{y + 1} * source.height / height));
        for (int x = 0; x < width; ++x) {
            const int left = static_cast<int>(std::int64_t{x} * source.width / width);
            const int right =
                std::max(left + 1, static_cast<int>(std::int64_t{x + 1} * source.width / width));
            unsigned sums[kChannels] = {};
            for (int row = top; row < bottom; ++row) {
                const unsigned char* pixel =
                    &source.pixels[(std::size_t(row) * source.width + left) * kChannels];
                for (int column = left; column < right; ++column)
                    for (int channel = 0; channel < kChannels; ++channel)
                        sums[channel] += *pixel++;
            }
            const unsigned area = static_cast<unsigned>((bottom - top) * (right - left));
            unsigned char* out = &target.pixels[(std::size_t(y) * width + x) * kChannels];
            for (int channel = 0; channel < kChannels; ++channel)
                out[channel] = static_cast<unsigned char>((sums[channel] + area / 2) / area);
        }
    }
    return target;
}

// Turns the picture as EXIF orientation 1 to 8 asks (TIFF 6.0, tag 274): for each displayed
// pixel, where it is in the stored picture.
Image orient(const Image& source, int orientation) {
    if (orientation <= 1 || orientation > 8)
        return source;
    const bool swaps = orientation >= 5;
    const int width = swaps ? source.height : source.width;
    const int height = swaps ? source.width : source.height;
    const int lastX = source.width - 1;
    const int lastY = source.height - 1;
    Image target{width, height, std::vector<unsigned char>(source.pixels.size())};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int fromX = x;
            int fromY = y;
            switch (orientation) {
            case 2:
                fromX = lastX - x;
                break; // mirrored
            case 3:
                fromX = lastX - x;
                fromY = lastY - y;
                break; // upside down
            case 4:
                fromY = lastY - y;
                break; // mirrored upside down
            case 5:
                fromX = y;
                fromY = x;
                break; // transposed
            case 6:
                fromX = y;
                fromY = lastY - x;
                break; // turned a quarter clockwise
            case 7:
                fromX = lastX - y;
                fromY = lastY - x;
                break; // transversed
            case 8:
                fromX = lastX - y;
                fromY = x;
                break; // a quarter anticlockwise
            }
            std::copy_n(&source.pixels[(std::size_t(fromY) * source.width + fromX) * kChannels],
                        kChannels, &target.pixels[(std::size_t(y) * width + x) * kChannels]);
        }
    }
    return target;
}

std::optional<Image> decode(const std::vector<unsigned char>& bytes, unsigned longestEdge,
                            int& orientation) {
    const auto header = readJpegHeader(bytes);
    if (!header)
        return std::nullopt;
    orientation = header->orientation;
    TurboHandle decoder(tjInitDecompress());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (!decoder ||
        tjDecompressHeader3(decoder.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                            &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    if (width <= 0 || height <= 0 ||
        pixels > (header->progressive ? kMaxProgressivePixels : kMaxPixels))
        return std::nullopt;

    const tjscalingfactor scale = chooseScale(width, height, longestEdge);
    Image image{TJSCALED(width, scale), TJSCALED(height, scale), {}};
    image.pixels.resize(std::size_t(image.width) * image.height * kChannels);
    // LIMITSCANS refuses progressive files with absurd numbers of scans, which would otherwise
    // cost a great deal of time for a small file. STOPONWARNING refuses a damaged or truncated
    // file rather than showing its missing part as grey; the gallery then shows a placeholder.
    if (tjDecompress2(decoder.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                      image.pixels.data(), image.width, 0, image.height, TJPF_RGB,
                      TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0)
        return std::nullopt;
    return image;
}

std::optional<std::vector<unsigned char>> encode(const Image& image) {
    TurboHandle encoder(tjInitCompress());
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (!encoder || tjCompress2(encoder.get(), image.pixels.data(), image.width, 0, image.height,
                                TJPF_RGB, &buffer, &size, TJSAMP_420, kQuality, 0) != 0) {
        tjFree(buffer);
        return std::nullopt;
    }
    std::vector<unsigned char> bytes(buffer, buffer + size);
    tjFree(buffer);
    return bytes;
}

bool writeAtomically(const std::filesystem::path& destination,
                     const std::vector<unsigned char>& bytes) {
    std::string temporary = destination.string() + ".partial-XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return false;
    std::size_t done = 0;
    bool written = true;
    while (written && done < bytes.size()) {
        const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        written = wrote > 0;
        if (written)
            done += static_cast<std::size_t>(wrote);
    }
    // The data must be on disk before the name points at it, or a crash could leave an empty
    // thumbnail under the final name.
    written = written && ::fsync(file.get()) == 0 && ::close(file.release()) == 0 &&
              ::rename(temporary.c_str(), destination.c_str()) == 0;
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

} // namespace

bool makeJpegThumbnail(const std::filesystem::path& source,
                       const std::filesystem::path& destination, unsigned longestEdge) {
    if (longestEdge == 0 || longestEdge > kMaxLongestEdge)
        return false;
    const auto bytes = readSource(source);
    if (!bytes)
        return false;
    int orientation = 1;
    auto image = decode(*bytes, longestEdge, orientation);
    if (!image)
        return false;
    const int longer = std::max(image->width, image->height);
    if (longer > static_cast<int>(longestEdge)) {
        const int width =
            std::max(1, static_cast<int>(std::int64_t{image->width} * longestEdge / longer));
        const int height =
            std::max(1, static_cast<int>(std::int64_t{image->height} * longestEdge / longer));
        image = shrink(*image, width, height);
    }
    const auto thumbnail = encode(orient(*image, orientation));
    return thumbnail && writeAtomically(destination, *thumbnail);
}
