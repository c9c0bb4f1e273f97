#include "FilePieceReader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<FilePieceReader> FilePieceReader::open(const std::filesystem::path& path) {
    // O_NONBLOCK: a FIFO put in a file's place must not hold the opening up.
    FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    return std::unique_ptr<FilePieceReader>(
        new FilePieceReader(std::move(file), static_cast<std::uint64_t>(status.st_size)));
}

FilePieceReader::FilePieceReader(FileDescriptor file, std::uint64_t size)
    : file(std::move(file)), fileSize(size) {}

std::optional<std::size_t> FilePieceReader::read(std::uint64_t offset, std::span<char> piece) {
    if (offset >= fileSize || piece.empty())
        return 0;
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), fileSize - offset));
    ssize_t count = 0;
    do {
        count = ::pread(file.get(), piece.data(), wanted, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    // A file that shrank since it was opened cannot give the bytes its size promised.
    if (count <= 0)
        return std::nullopt;
    return static_cast<std::size_t>(count);
}
