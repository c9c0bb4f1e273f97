#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

// Owns one open file descriptor and closes it on every way out. -1 stands for none.
class FileDescriptor final {
public:
    explicit FileDescriptor(int descriptor = -1) : descriptor(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    explicit operator bool() const { return descriptor >= 0; }
    int get() const { return descriptor; }
    int release() { return std::exchange(descriptor, -1); }
    // Closes the descriptor held, if any, and holds next instead.
    void reset(int next = -1);

private:
    int descriptor;
};

// Opens a regular file for reading; anything else (a FIFO, a device, a folder) counts as
// unreadable, and gives no descriptor. errno says why a file did not open; it is 0 for one that
// opened but is not regular.
FileDescriptor openRegularFile(const std::string& path);

// Writes all of `bytes` at `offset` of the file, through short writes and interruptions; false
// when the file takes no more.
bool writeAllAt(int descriptor, std::string_view bytes, std::uint64_t offset);
