#pragma once

#include <filesystem>

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes. The benchmarks keep their settings hive here, away from the user's own.
class ScratchFolder final {
public:
    // Throws std::system_error when no folder can be made.
    ScratchFolder();
    ~ScratchFolder();

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }

private:
    std::filesystem::path folder;
};
