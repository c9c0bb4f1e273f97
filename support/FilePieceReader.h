#pragma once

#include "FileDescriptor.h"
#include "PieceReader.h"

#include <filesystem>
#include <memory>

// A regular file's bytes, read through the descriptor opened once, so that the file read is
// the one checked even if its name is given to another meanwhile.
class FilePieceReader final : public PieceReader {
public:
    // Nothing unless `path` names a regular file (not a link to one, a FIFO or a folder) that
    // can be read.
    static std::unique_ptr<FilePieceReader> open(const std::filesystem::path& path);

    std::uint64_t size() const override { return fileSize; }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> piece) override;

private:
    FilePieceReader(FileDescriptor file, std::uint64_t size);

    FileDescriptor file;
    std::uint64_t fileSize;
};
