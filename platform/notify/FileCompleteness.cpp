#include "FileCompleteness.h"

#include "FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

FileSample sampleOf(const struct stat& info) {
    return {static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
            info.st_mtim.tv_nsec};
}

} // namespace

FileCompleteness probeCompleteness(const std::string& path, std::optional<FileSample>& sample,
                                   bool leasesAllowed) {
    const FileDescriptor file(
        open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        // Another process holding a write lease on the file makes a non-blocking open fail
        // this way (fcntl(2), "Leases"): it is still at work on it.
        return errno == EWOULDBLOCK ? FileCompleteness::Writing : FileCompleteness::Gone;
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return FileCompleteness::Gone;
    const FileSample now = sampleOf(info);
    const std::optional<FileSample> previous = sample;
    sample = now;

    if (leasesAllowed) {
        // Should a writer open the file while the lease is held, the kernel tells the holder by
        // a signal, SIGIO unless F_SETSIG says otherwise, and SIGIO ends the process by default.
        // SIGURG is ignored by default, so a break within the instant the lease is held does
        // no harm; the writer waits only until the lease is given back just below.
        if (fcntl(file.get(), F_SETSIG, SIGURG) == 0 &&
            fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0) {
            fcntl(file.get(), F_SETLEASE, F_UNLCK);
            return FileCompleteness::Closed;
        }
        // A read lease is refused with EAGAIN exactly when the file is open for writing.
        if (errno == EAGAIN)
            return FileCompleteness::Writing;
        // Anything else means leases are not to be had here: EACCES for a file of another
        // user, EINVAL where the file system does not support them.
    }
    return previous == now ? FileCompleteness::Closed : FileCompleteness::Writing;
}

std::optional<FileSample> sampleFile(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return sampleOf(info);
}
