#pragma once

#include <chrono>
#include <filesystem>
#include <string>

struct sqlite3;

namespace sqlite {

// Why a private database could not be opened. Only Missing is a normal state: the first run.
enum class OpenProblem {
    None,
    Missing,    // no file yet (or, for the caller, nothing of its own in it yet)
    Busy,       // another connection holds the database locked
    WrongKind,  // not an SQLite database of the caller's kind, a folder, or damaged
    Unsafe,     // a symbolic link, not a regular file, or someone else's
    Unreadable, // refused by the system (permissions, I/O)
};

struct OpenError {
    OpenProblem problem = OpenProblem::None;
    // Why, as a plain sentence without its full stop, for the user; empty when None.
    std::string reason;
};

// How the messages name the database, for example "the settings folder", "the settings file"
// and "a settings database".
struct DatabaseNames {
    std::string folder;
    std::string file;
    std::string kind;
};

// Opens (with `create`, makes first) an SQLite database that holds private data. Before SQLite
// sees it, the folder is made 0700 and the file and whichever of SQLite's journal files lie
// beside it 0600 (SQLite gives the journals it makes later the file's own mode); a file that is
// a symbolic link, not a regular file, or owned by another user is refused, and so is a folder
// that is not the user's own. A folder that is a symbolic link is followed: dotfile managers
// link whole folders. Null with the reason in error when it cannot.
sqlite3* openPrivateDatabase(const std::filesystem::path& file, bool create,
                             std::chrono::milliseconds busyTimeout, const DatabaseNames& names,
                             OpenError* error);

// Says why the last call on the database failed, in the user's terms where there are any.
// Always false, for `return failWithDatabase(...)`.
bool failWithDatabase(OpenError* error, sqlite3* database, const DatabaseNames& names);

} // namespace sqlite
