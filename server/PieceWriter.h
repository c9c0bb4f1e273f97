#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

class ResumableSha256;

// Writes the bytes of one piece of an upload into its file, from an offset on, while they go on
// arriving, and adds them to the upload's running SHA-256. The caller's thread only copies the
// bytes into a few aligned blocks; one thread writes the blocks out and another hashes them, so
// that the connection's thread is left free for the piece's own checksum.
//
// The blocks are written with O_DIRECT where the file system takes it: page-cache writes cost
// more than the disk itself here, and a piece's bytes go to the disk before it is answered in any
// case. Bytes that do not fill an aligned block of the file (the start of a piece that begins
// inside one, the end of one that stops inside one) go through the page cache, and so does
// everything when O_DIRECT is refused. Nothing is durable before the caller syncs the file.
class PieceWriter final {
    struct FreeBlock {
        void operator()(char* data) const;
    };

public:
    using BlockMemory = std::unique_ptr<char, FreeBlock>;

    // Blocks left over from pieces that have ended, for the next ones: fresh memory would be
    // faulted in page by page for every piece. Keeps a few, whatever the number of pieces.
    class Spares final {
    public:
        BlockMemory take();
        void give(BlockMemory block);

    private:
        std::mutex mutex;
        std::vector<BlockMemory> kept;
    };

    // `descriptor` (buffered, not taken over) is the file opened for writing at `path`;
    // `running` (may be null) must outlive the writer and be left alone until finish() or
    // cancel(). `direct` false writes through the page cache alone.
    PieceWriter(int descriptor, const char* path, std::uint64_t offset, ResumableSha256* running,
                bool direct, Spares& spares);
    // Cancels whatever has not been written.
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // Takes the next bytes; waits while every block is still being written or hashed. False
    // once a write has failed, or after finish() or cancel().
    bool write(std::string_view bytes);
    // Waits until every byte taken is written and hashed; false when any write failed.
    bool finish();
    // Drops what is not written yet and waits for the write under way, if any, to end: after
    // it, nothing more reaches the file.
    void cancel();
    // Whether the blocks go around the page cache (for tests).
    bool writesDirectly() const { return directDescriptor >= 0; }

private:
    struct Block {
        char* data = nullptr;
        // The file's offset of data[0], a multiple of the alignment.
        std::uint64_t at = 0;
        // The bytes taken: data[from, to).
        std::size_t from = 0;
        std::size_t to = 0;
    };
    void handOver();
    void stop(bool cancelling);
    void writeLoop();
    void hashLoop();
    bool writeBlock(const Block& block);

    const int descriptor;
    int directDescriptor = -1;
    std::size_t alignment = 4096;
    ResumableSha256* const running;

    Spares& spares;
    std::vector<BlockMemory> memory;
    std::vector<Block> blocks;
    // The file's offset of the next byte taken.
    std::uint64_t next;
    // Whether blocks[handed % size] is being filled.
    bool filling = false;
    // Used by the write thread alone: false once a direct write was refused.
    bool directUsable = true;

    std::mutex mutex;
    std::condition_variable changed;
    // Counts of blocks handed over, written and hashed; a block is free again once both have
    // passed it.
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    std::uint64_t hashed = 0;
    bool stopping = false;
    bool cancelled = false;
    bool failed = false;
    bool ended = false;
    std::thread writer;
    std::thread hasher;
};
