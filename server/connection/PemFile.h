#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Reading the PEM files of the HTTPS side (certificates and keys) as the files of an
// administrator who may have named the wrong thing: only a regular file, of at most 1 MiB, is
// read, so that a FIFO or a device named by mistake cannot hold the start.
enum class KeyOwner {
    // A key the administrator named: it may belong to root (read through a group), but no
    // other user may read or change it.
    Given,
    // A key the service made itself: it must still be this user's own and 0600.
    Ours,
};

// The file's bytes, or nothing with a reason.
std::optional<std::string> readPemFile(const std::filesystem::path& file, std::string& error);
// The same, for a private key, refused where other users could read or change it.
std::optional<std::string> readPrivateKeyFile(const std::filesystem::path& file, KeyOwner owner,
                                              std::string& error);
