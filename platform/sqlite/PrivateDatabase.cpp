#include "PrivateDatabase.h"

#include "FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sqlite3.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sqlite {

namespace {

bool fail(OpenError* error, OpenProblem problem, std::string reason) {
    if (error)
        *error = {problem, std::move(reason)};
    return false;
}

// The system's text for an errno value; unlike strerror, safe on any thread.
std::string systemMessage(int number) {
    return std::generic_category().message(number);
}

std::string withCause(std::string_view what, const std::string& cause) {
    return std::string(what) + " (" + cause + ")";
}

// Opens the folder (following a symbolic link: see the header), makes it private and checks
// that it is the user's own; with `create`, makes it first when it is missing.
bool secureFolder(const std::filesystem::path& folder, bool create, const std::string& what,
                  OpenError* error) {
    bool created = false;
    std::error_code existsError;
    if (create && !std::filesystem::exists(folder, existsError)) {
        std::error_code createError;
        std::filesystem::create_directories(folder, createError);
        if (createError) {
            return fail(error, OpenProblem::Unreadable,
                        withCause(what + " cannot be made", createError.message()));
        }
        created = true;
    }
    const FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) {
        const int number = errno;
        if (number == ENOENT)
            return fail(error, OpenProblem::Missing, what + " does not exist");
        if (number == ENOTDIR)
            return fail(error, OpenProblem::WrongKind, what + " is not a folder");
        return fail(error, OpenProblem::Unreadable,
                    withCause(what + " cannot be opened", systemMessage(number)));
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) {
        return fail(error, OpenProblem::Unreadable,
                    withCause(what + " cannot be examined", systemMessage(errno)));
    }
    if (status.st_uid != ::geteuid())
        return fail(error, OpenProblem::Unsafe, what + " belongs to another user");
    const mode_t mode = created ? 0700 : status.st_mode & 0700;
    if ((status.st_mode & 07777) != mode && ::fchmod(descriptor.get(), mode) != 0) {
        return fail(error, OpenProblem::Unreadable,
                    withCause(what + " cannot be made private", systemMessage(errno)));
    }
    return true;
}

// Opens one of the database's files without following a link, checks that it is a regular file
// of the user's own and takes group and others' access away; with `create`, makes it (0600)
// first when it is missing.
bool secureFile(const std::filesystem::path& file, bool create, const std::string& what,
                OpenError* error) {
    // O_NONBLOCK: a FIFO in the file's place must not stall the open.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    FileDescriptor descriptor(::open(file.c_str(), flags));
    if (!descriptor && errno == ENOENT && create) {
        descriptor.reset(::open(file.c_str(), flags | O_CREAT | O_EXCL, 0600));
        if (!descriptor && errno == EEXIST) // made by another process meanwhile
            descriptor.reset(::open(file.c_str(), flags));
    }
    if (!descriptor) {
        const int number = errno;
        if (number == ENOENT)
            return fail(error, OpenProblem::Missing, what + " does not exist");
        if (number == ELOOP)
            return fail(error, OpenProblem::Unsafe,
                        what + " is a symbolic link, which is not followed");
        return fail(error, OpenProblem::Unreadable,
                    withCause(what + " cannot be opened", systemMessage(number)));
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) {
        return fail(error, OpenProblem::Unreadable,
                    withCause(what + " cannot be examined", systemMessage(errno)));
    }
    if (S_ISDIR(status.st_mode))
        return fail(error, OpenProblem::WrongKind, what + " is a folder");
    if (!S_ISREG(status.st_mode))
        return fail(error, OpenProblem::Unsafe, what + " is not a regular file");
    if (status.st_uid != ::geteuid())
        return fail(error, OpenProblem::Unsafe, what + " belongs to another user");
    if ((status.st_mode & 077) != 0 && ::fchmod(descriptor.get(), status.st_mode & 0700) != 0) {
        return fail(error, OpenProblem::Unreadable,
                    withCause(what + " cannot be made private", systemMessage(errno)));
    }
    return true;
}

bool secureDatabase(const std::filesystem::path& file, bool create, const DatabaseNames& names,
                    OpenError* error) {
    const auto folder = file.parent_path();
    if (!folder.empty() && !secureFolder(folder, create, names.folder, error))
        return false;
    if (!secureFile(file, create, names.file, error))
        return false;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        OpenError companionError;
        auto companion = file;
        companion += suffix;
        if (!secureFile(companion, false, names.file + "'s journal", &companionError) &&
            companionError.problem != OpenProblem::Missing) {
            return fail(error, companionError.problem, companionError.reason);
        }
    }
    return true;
}

} // namespace

bool failWithDatabase(OpenError* error, sqlite3* database, const DatabaseNames& names) {
    const int code = sqlite3_extended_errcode(database);
    const std::string cause = database ? sqlite3_errmsg(database) : sqlite3_errstr(code);
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return fail(error, OpenProblem::Busy, names.file + " is in use by another program");
    case SQLITE_NOTADB:
        return fail(error, OpenProblem::WrongKind,
                    withCause(names.file + " is not " + names.kind, cause));
    case SQLITE_CORRUPT:
        return fail(error, OpenProblem::WrongKind, withCause(names.file + " is damaged", cause));
    default:
        return fail(error, OpenProblem::Unreadable,
                    withCause(names.file + " cannot be read", cause));
    }
}

sqlite3* openPrivateDatabase(const std::filesystem::path& file, bool create,
                             std::chrono::milliseconds busyTimeout, const DatabaseNames& names,
                             OpenError* error) {
    if (!secureDatabase(file, create, names, error))
        return nullptr;
    // SQLite opens the file by its name once more, and NOFOLLOW keeps it from following a link
    // put in the file's place since. It refuses a link anywhere in the name, though, so it is
    // given the folder's own name: a linked folder is fine (see the header).
    std::error_code canonicalError;
    const auto folder = std::filesystem::canonical(
        file.has_parent_path() ? file.parent_path() : std::filesystem::path("."), canonicalError);
    if (canonicalError) {
        fail(error, OpenProblem::Unreadable,
             withCause(names.folder + " cannot be found", canonicalError.message()));
        return nullptr;
    }
    const auto resolved = folder / file.filename();
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(resolved.c_str(), &database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        failWithDatabase(error, database, names);
        sqlite3_close(database);
        return nullptr;
    }
    sqlite3_busy_timeout(database, static_cast<int>(busyTimeout.count()));
    sqlite3_extended_result_codes(database, 1);
    return database;
}

} // namespace sqlite
