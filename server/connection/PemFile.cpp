/*
 * Reads PEM certificate and key files through a single open descriptor. fstat on that descriptor
 * checks that the file is regular, a caller-given predicate then judges its owner and mode, and
 * the file must be at most 1 MiB before it is read whole. A certificate is accepted as it is,
 * while a private key is held to ownership and permission rules that differ between keys the
 * administrator named and keys the service made.
 */
#include "PemFile.h"

#include "FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 1 MiB.
constexpr off_t largestPemFile = 1 << 20;

std::string octal(mode_t mode) {
    char text[8];
    // Only the permission bits are kept, as four octal digits: a regular file with mode 0100600
    // gives "0600".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opens without following a FIFO's wait for a writer, and checks what was opened rather than
// the name, so that nothing can be swapped in between.
std::optional<std::string> readRegularFile(const std::filesystem::path& file, bool followLink,
                                           const std::function<bool(const struct stat&)>& allowed,
                                           std::string& error) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. When links are not followed,
    // O_NOFOLLOW makes a symbolic link fail with ELOOP.
    FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                                       (followLink ? 0 : O_NOFOLLOW)));
    if (!descriptor) {
        error = !followLink && errno == ELOOP
                    ? file.string() + " is a symbolic link, not a file of the service's own"
                    : "cannot open " + file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        error = file.string() + " is not a regular file";
        return std::nullopt;
    }
    // The predicate sets `error` itself.
    if (!allowed(status))
        return std::nullopt;
    if (status.st_size > largestPemFile) {
        error = file.string() + " is too large for a PEM certificate or key file";
        return std::nullopt;
    }
    // The size comes from fstat. The loop stops at end of file, so a file that has shrunk gives a
    // shorter string, and bytes past the size seen by fstat are not read.
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::read(descriptor.get(), bytes.data() + done, bytes.size() - done);
        // A read interrupted by a signal is retried.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error = "cannot read " + file.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (count == 0)
            break;
        done += static_cast<std::size_t>(count);
    }
    bytes.resize(done);
    return bytes;
}

} // namespace

std::optional<std::string> readPemFile(const std::filesystem::path& file, std::string& error) {
    return readRegularFile(
        file, true, [](const struct stat&) { return true; }, error);
}

std::optional<std::string> readPrivateKeyFile(const std::filesystem::path& file, KeyOwner owner,
                                              std::string& error) {
    // The service's own key is a file in its data folder, not a link to one elsewhere.
    return readRegularFile(
        file, owner == KeyOwner::Given,
        [&](const struct stat& status) {
            const uid_t self = ::geteuid();
            if (owner == KeyOwner::Ours) {
                // Exactly 0600 in the low nine bits: 0640 and 0400 are both refused.
                if (status.st_uid != self || (status.st_mode & 0777) != 0600) {
                    error = "the private key " + file.string() + " must belong to this user " +
                            "and have mode 0600 (it has owner " + std::to_string(status.st_uid) +
                            " and mode " + octal(status.st_mode) +
                            "); remove it and its certificate to have new ones made, or set " +
                            "its owner and mode back";
                    return false;
                }
                return true;
            }
            // The mask 0027 refuses group write and every bit for others. A root-owned 0640 key is
            // accepted, while 0660 and 0604 are refused.
            if ((status.st_uid != self && status.st_uid != 0) || (status.st_mode & 0027) != 0) {
                error = "the private key " + file.string() +
                        " must belong to this user or to root, and no other user may read it " +
                        "or anyone else change it (it has owner " + std::to_string(status.st_uid) +
                        " and mode " + octal(status.st_mode) + "); for example: chmod 600 " +
                        file.string();
                return false;
            }
            return true;
        },
        error);
}
