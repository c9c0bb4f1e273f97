#include "PieceWriter.h"

#include "FileDescriptor.h"
#include "ResumableSha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A block's size, and how many a piece may hold at once: a few MiB per piece under way, and
// writes large enough for the disk to take them at its full speed.
constexpr std::size_t blockSize = 1 << 20;
constexpr std::size_t blockCount = 4;
// The alignment O_DIRECT asks for is the file system's block, at least the page; a file system
// that prefers larger ones is written through the page cache.
constexpr std::size_t smallestAlignment = 4096;
constexpr std::size_t largestAlignment = 64 * 1024;

bool sameFile(int one, int other) {
    struct stat first {};
    struct stat second {};
    return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace

void PieceWriter::FreeBlock::operator()(char* data) const {
    std::free(data);
}

PieceWriter::BlockMemory PieceWriter::Spares::take() {
    {
        std::lock_guard guard(mutex);
        if (!kept.empty()) {
            BlockMemory block = std::move(kept.back());
            kept.pop_back();
            return block;
        }
    }
    void* made = nullptr;
    if (::posix_memalign(&made, largestAlignment, blockSize) != 0)
        return nullptr;
    return BlockMemory(static_cast<char*>(made));
}

void PieceWriter::Spares::give(BlockMemory block) {
    // Enough for a few pieces under way at once; the rest is freed.
    constexpr std::size_t largestKept = 4 * blockCount;
    std::lock_guard guard(mutex);
    if (kept.size() < largestKept)
        kept.push_back(std::move(block));
}

PieceWriter::PieceWriter(int descriptor, const char* path, std::uint64_t offset,
                         ResumableSha256* running, bool direct, Spares& spares)
    : descriptor(descriptor), running(running), spares(spares), blocks(blockCount), next(offset) {
    if (!direct)
        return;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0)
        return;
    const auto preferred = static_cast<std::size_t>(status.st_blksize);
    alignment = std::max(smallestAlignment, preferred);
    if ((alignment & (alignment - 1)) != 0 || alignment > largestAlignment)
        return;
    // Refused (EINVAL) by file systems without direct I/O, such as some tmpfs and FUSE ones:
    // the piece then goes through the page cache as a whole.
    const int opened = ::open(path, O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (opened < 0)
        return;
    // The name must still be the file the caller opened.
    if (!sameFile(descriptor, opened)) {
        ::close(opened);
        return;
    }
    directDescriptor = opened;
}

PieceWriter::~PieceWriter() {
    stop(true);
    if (directDescriptor >= 0)
        ::close(directDescriptor);
    for (BlockMemory& block : memory)
        spares.give(std::move(block));
}

bool PieceWriter::write(std::string_view bytes) {
    std::unique_lock lock(mutex);
    if (ended || failed)
        return false;
    while (!bytes.empty()) {
        if (!filling) {
            // Waits for a block that both threads are done with.
            changed.wait(
                lock, [this] { return handed - std::min(written, hashed) < blockCount || failed; });
            if (failed)
                return false;
            Block& block = blocks[handed % blockCount];
            if (!block.data) {
                BlockMemory taken = spares.take();
                if (!taken)
                    return false;
                block.data = taken.get();
                memory.push_back(std::move(taken));
            }
            block.at = next - next % alignment;
            block.from = block.to = static_cast<std::size_t>(next % alignment);
            filling = true;
        }
        Block& block = blocks[handed % blockCount];
        const std::size_t count = std::min(blockSize - block.to, bytes.size());
        // Neither thread reads a block before it is handed over.
        lock.unlock();
        std::memcpy(block.data + block.to, bytes.data(), count);
        lock.lock();
        block.to += count;
        next += count;
        bytes.remove_prefix(count);
        if (block.to == blockSize)
            handOver();
    }
    return true;
}

void PieceWriter::handOver() {
    filling = false;
    ++handed;
    if (!writer.joinable()) {
        writer = std::thread([this] { writeLoop(); });
        hasher = std::thread([this] { hashLoop(); });
    }
    changed.notify_all();
}

bool PieceWriter::finish() {
    {
        std::lock_guard guard(mutex);
        if (ended)
            return false;
        if (filling && blocks[handed % blockCount].to > blocks[handed % blockCount].from)
            handOver();
        filling = false;
    }
    stop(false);
    std::lock_guard guard(mutex);
    return !failed;
}

void PieceWriter::cancel() {
    stop(true);
}

void PieceWriter::stop(bool cancelling) {
    {
        std::lock_guard guard(mutex);
        ended = true;
        stopping = true;
        cancelled = cancelled || cancelling;
        changed.notify_all();
    }
    if (writer.joinable())
        writer.join();
    if (hasher.joinable())
        hasher.join();
}

void PieceWriter::writeLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return written < handed || stopping; });
        if (written == handed)
            return;
        const Block block = blocks[written % blockCount];
        // After a failed write nothing later is written: the file keeps no gap.
        const bool skip = cancelled || failed;
        lock.unlock();
        const bool wrote = skip || writeBlock(block);
        lock.lock();
        failed = failed || !wrote;
        ++written;
        changed.notify_all();
    }
}

void PieceWriter::hashLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return hashed < handed || stopping; });
        if (hashed == handed)
            return;
        const Block block = blocks[hashed % blockCount];
        const bool skip = cancelled || !running;
        lock.unlock();
        if (!skip)
            running->add(std::string_view(block.data + block.from, block.to - block.from));
        lock.lock();
        ++hashed;
        changed.notify_all();
    }
}

bool PieceWriter::writeBlock(const Block& block) {
    std::size_t from = block.from;
    if (directDescriptor >= 0 && directUsable) {
        // The start up to the file's next aligned block, then the aligned blocks directly.
        const std::size_t headEnd =
            std::min(block.to, (from + alignment - 1) / alignment * alignment);
        if (!writeAllAt(descriptor, std::string_view(block.data + from, headEnd - from),
                        block.at + from))
            return false;
        from = headEnd;
        const std::size_t directEnd = std::max(from, block.to - block.to % alignment);
        while (from < directEnd) {
            const ssize_t count = ::pwrite(directDescriptor, block.data + from, directEnd - from,
                                           static_cast<off_t>(block.at + from));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EINVAL) {
                // Opened, but refused on writing (some network and FUSE file systems): the
                // rest goes through the page cache.
                directUsable = false;
                break;
            }
            if (count <= 0)
                return false;
            from += static_cast<std::size_t>(count);
            // A short write that leaves the alignment: the rest through the page cache.
            if (static_cast<std::size_t>(count) % alignment != 0)
                break;
        }
    }
    const std::size_t buffered = block.to - from;
    if (!writeAllAt(descriptor, std::string_view(block.data + from, buffered), block.at + from))
        return false;
    // Through the page cache, the bytes must still reach the disk before the piece is
    // answered. Left to the caller's fdatasync, a whole piece's worth would be written out only
    // then, while the client waits; started block by block, the writing goes on while the rest
    // arrives. This only starts it (sync_file_range(2) waits for nothing and makes nothing
    // durable): the caller still syncs everything and hears of any failure.
    if (buffered >= largestAlignment)
        ::sync_file_range(descriptor, static_cast<off_t>(block.at + from),
                          static_cast<off_t>(buffered), SYNC_FILE_RANGE_WRITE);
    return true;
}
