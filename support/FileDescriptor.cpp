#include "FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void FileDescriptor::reset(int next) {
    // close(2) is not retried on EINTR: on Linux the descriptor is released whatever it returns.
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = next;
}

FileDescriptor openRegularFile(const std::string& path) {
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer, which could be for
    // ever, out of any cancel's reach; it is cleared again once the file is known to be regular.
    errno = 0;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!file)
        return FileDescriptor();
    if (::fstat(file.get(), &status) != 0)
        return FileDescriptor();
    if (!S_ISREG(status.st_mode)) {
        errno = 0;
        return FileDescriptor();
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return FileDescriptor();
    return file;
}

bool writeAllAt(int descriptor, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}
