#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a file looked like at one moment: the evidence that it is no longer being written where
// the kernel will not say so directly.
struct FileSample {
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    bool operator==(const FileSample&) const = default;
};

enum class FileCompleteness {
    Gone,    // missing, unreadable, or not a regular file (a folder, a FIFO, a device, a link)
    Writing, // some process still holds it open for writing, or it changed since the sample
    Closed,  // complete: nobody writes it
};

// Whether the regular file at path is complete. The file is opened read-only and non-blocking
// (so that a FIFO or a device cannot block) without following a final symbolic link, and
// checked to be regular before anything else.
//
// A file counts as closed when no process holds it open for writing: the probe takes a read
// lease, which the kernel grants only then, and gives it back at once. Where leases are refused
// (a file of another user, a network file system, or leasesAllowed false), the file counts as
// closed when its size and modification time are those of sample. sample is updated to what
// the file looks like now, so that the next probe compares with this one.
FileCompleteness probeCompleteness(const std::string& path, std::optional<FileSample>& sample,
                                   bool leasesAllowed = true);

// The size and modification time of a regular file (not following a final link); nothing for
// anything else.
std::optional<FileSample> sampleFile(const std::string& path);
