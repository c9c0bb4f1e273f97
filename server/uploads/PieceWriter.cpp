#include "PieceWriter.h"

#include "FileDescriptor.h"
#include "ResumableSha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// A block's size, and how many a piece may hold at once: a few MiB per piece under way, and
// writes large enough for the disk to take them at its full speed.
constexpr std::size_t blockSize = 1 << 20;
constexpr std::size_t blockCount = 4;
// The least a block holds when it is handed to a writer that waits for one.
constexpr std::size_t earlyHandOver = 256 * 1024;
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
                         RunningDigest* digest, bool direct, Spares& spares, Before before)
    : descriptor(descriptor), digest(digest), spares(spares), before(std::move(before)),
      blocks(blockCount), next(offset) {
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
    for (Block& block : blocks) {
        if (block.memory)
            spares.give(std::move(block.memory));
    }
}

bool PieceWriter::write(std::string_view bytes) {
    if (bytes.empty()) {
        std::lock_guard guard(mutex);
        return !ended && !failed;
    }
    while (!bytes.empty()) {
        const std::span<char> space = room();
        if (space.empty())
            return false;
        const std::size_t count = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), count);
        if (!commit(count))
            return false;
        bytes.remove_prefix(count);
    }
    return true;
}

std::span<char> PieceWriter::room() {
    std::unique_lock lock(mutex);
    if (ended || failed)
        return {};
    if (!filling) {
        // Waits for a block that has been written.
        changed.wait(lock, [this] { return handed - written < blockCount || failed; });
        if (failed)
            return {};
        Block& block = blocks[handed % blockCount];
        if (!block.memory) {
            block.memory = spares.take();
            if (!block.memory)
                return {};
        }
        block.at = next - next % alignment;
        block.from = block.to = static_cast<std::size_t>(next % alignment);
        filling = true;
    }
    // Neither thread reads a block before it is handed over: the caller fills it unlocked.
    Block& block = blocks[handed % blockCount];
    return {block.memory.get() + block.to, blockSize - block.to};
}

bool PieceWriter::commit(std::size_t count) {
    std::lock_guard guard(mutex);
    if (ended || failed || !filling)
        return false;
    Block& block = blocks[handed % blockCount];
    if (count > blockSize - block.to)
        return false;
    block.to += count;
    next += count;
    // A writer with nothing to do (as at the start of every piece) is given what there is
    // once it is worth a write, rather than left idle until the block is full.
    const bool writerIdle = written == handed;
    if (block.to == blockSize ||
        (writerIdle && block.to - block.from >= earlyHandOver && block.to % alignment == 0))
        handOver();
    return true;
}

void PieceWriter::handOver() {
    filling = false;
    ++handed;
    if (!writer.joinable())
        writer = std::thread([this] { writeLoop(); });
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

bool PieceWriter::hasFailed() {
    std::lock_guard guard(mutex);
    return failed;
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
}

void PieceWriter::writeLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return written < handed || stopping; });
        if (written == handed)
            return;
        if (before) {
            Before waited = std::move(before);
            before = nullptr;
            lock.unlock();
            const bool ready = waited();
            lock.lock();
            failed = failed || !ready;
        }
        // The writer alone touches a handed block until it counts it written.
        Block& block = blocks[written % blockCount];
        // After a failed write nothing later is written: the file keeps no gap.
        const bool skip = cancelled || failed;
        lock.unlock();
        const bool wrote = skip || writeBlock(block);
        // The digest takes only bytes on their way to the disk, in the file's order.
        if (wrote && !skip && digest != nullptr)
            digest->give(std::move(block.memory), block.from, block.to);
        lock.lock();
        failed = failed || !wrote;
        ++written;
        changed.notify_all();
    }
}

bool PieceWriter::writeBlock(const Block& block) {
    std::size_t from = block.from;
    if (directDescriptor >= 0 && directUsable) {
        // The start up to the file's next aligned block, then the aligned blocks directly.
        const std::size_t headEnd =
            std::min(block.to, (from + alignment - 1) / alignment * alignment);
        if (!writeAllAt(descriptor, std::string_view(block.memory.get() + from, headEnd - from),
                        block.at + from))
            return false;
        from = headEnd;
        const std::size_t directEnd = std::max(from, block.to - block.to % alignment);
        while (from < directEnd) {
            const ssize_t count = ::pwrite(directDescriptor, block.memory.get() + from,
                                           directEnd - from, static_cast<off_t>(block.at + from));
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
    if (!writeAllAt(descriptor, std::string_view(block.memory.get() + from, buffered),
                    block.at + from))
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

RunningDigest::RunningDigest(std::unique_ptr<ResumableSha256> start, PieceWriter::Spares& spares)
    : running(std::move(start)), spares(spares), givenBytes(running->size()),
      lastSaved(running->saved()) {}

RunningDigest::~RunningDigest() {
    {
        std::lock_guard guard(mutex);
        stopping = true;
        changed.notify_all();
    }
    if (thread.joinable())
        thread.join();
    for (Waiting& block : waiting)
        spares.give(std::move(block.memory));
}

void RunningDigest::give(PieceWriter::BlockMemory block, std::size_t from, std::size_t to) {
    // Enough to ride over the end of one piece and the start of the next.
    constexpr std::size_t mostWaiting = 2 * blockCount;
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return waiting.size() < mostWaiting || stopping; });
    if (stopping) {
        spares.give(std::move(block));
        return;
    }
    givenBytes += to - from;
    waiting.push_back({std::move(block), from, to});
    if (!threadRunning) {
        // One that found nothing more to do has left the lock for good: it only has to end.
        if (thread.joinable())
            thread.join();
        try {
            thread = std::thread([this] { hashLoop(); });
            threadRunning = true;
        } catch (const std::system_error&) {
            // Taken in here, then.
            Waiting taken = std::move(waiting.front());
            waiting.pop_front();
            running->add(std::string_view(taken.memory.get() + taken.from, taken.to - taken.from));
            lastSaved = running->saved();
            spares.give(std::move(taken.memory));
        }
    }
    changed.notify_all();
}

std::uint64_t RunningDigest::given() {
    std::lock_guard guard(mutex);
    return givenBytes;
}

std::string RunningDigest::saved() {
    std::lock_guard guard(mutex);
    return lastSaved;
}

void RunningDigest::drain() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return (waiting.empty() && !hashing) || stopping; });
}

void RunningDigest::hashLoop() {
    std::unique_lock lock(mutex);
    while (!waiting.empty() && !stopping) {
        Waiting taken = std::move(waiting.front());
        waiting.pop_front();
        hashing = true;
        lock.unlock();
        running->add(std::string_view(taken.memory.get() + taken.from, taken.to - taken.from));
        std::string state = running->saved();
        spares.give(std::move(taken.memory));
        lock.lock();
        lastSaved = std::move(state);
        hashing = false;
        changed.notify_all();
    }
    threadRunning = false;
    changed.notify_all();
}
