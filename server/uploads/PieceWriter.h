#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

class ResumableSha256;
class RunningDigest;

// Writes the bytes of one piece of an upload into its file, from an offset on, while they go on
// arriving, and hands each block written to the upload's running SHA-256. The caller's thread
// only copies the bytes into a few aligned blocks and one thread writes them out, so that the
// connection's thread is left free for the piece's own checksum.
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

    // Called on the write thread before anything is written; false fails the piece.
    using Before = std::function<bool()>;

    // `descriptor` (buffered, not taken over) is the file opened for writing at `path`;
    // `digest` (may be null) must outlive the writer, and have been given every byte of the file
    // before `offset` once `before` (may be empty) has returned. `direct` false writes through
    // the page cache alone.
    PieceWriter(int descriptor, const char* path, std::uint64_t offset, RunningDigest* digest,
                bool direct, Spares& spares, Before before = {});
    // Cancels whatever has not been written.
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // Takes the next bytes; waits while every block is still being written. False
    // once a write has failed, or after finish() or cancel().
    bool write(std::string_view bytes);
    // The room left in the block being filled, for the caller to put the next bytes in
    // themselves (as a request's body is read), rather than have them copied there by write();
    // waits while every block is still being written. Empty once a write has failed, or after
    // finish() or cancel(). What is put there counts once commit() takes it, which must come
    // before any other call.
    std::span<char> room();
    // Takes the first `count` bytes of the room given last; false as write() is.
    bool commit(std::size_t count);
    // Waits until every byte taken is written, and handed to the digest; false when any write
    // failed. The digest may still be taking them in.
    bool finish();
    // Drops what is not written yet and waits for the write under way, if any, to end: after
    // it, nothing more reaches the file.
    void cancel();
    // Whether a write has failed already.
    bool hasFailed();
    // Whether the blocks go around the page cache (for tests).
    bool writesDirectly() const { return directDescriptor >= 0; }

private:
    struct Block {
        // Handed to the digest once written; taken again from the spares when empty.
        BlockMemory memory;
        // The file's offset of data[0], a multiple of the alignment.
        std::uint64_t at = 0;
        // The bytes taken: data[from, to).
        std::size_t from = 0;
        std::size_t to = 0;
    };
    void handOver();
    void stop(bool cancelling);
    void writeLoop();
    bool writeBlock(const Block& block);

    const int descriptor;
    int directDescriptor = -1;
    std::size_t alignment = 4096;
    RunningDigest* const digest;

    Spares& spares;
    // Cleared once called.
    Before before;
    std::vector<Block> blocks;
    // The file's offset of the next byte taken.
    std::uint64_t next;
    // Whether blocks[handed % size] is being filled.
    bool filling = false;
    // Used by the write thread alone: false once a direct write was refused.
    bool directUsable = true;

    std::mutex mutex;
    std::condition_variable changed;
    // Counts of blocks handed over and written; a block is free again once written.
    std::uint64_t handed = 0;
    std::uint64_t written = 0;
    bool stopping = false;
    bool cancelled = false;
    bool failed = false;
    bool ended = false;
    std::thread writer;
};

// The running SHA-256 of one upload, fed on a thread of its own with the blocks that its pieces
// have written. A piece is answered once its bytes are durable, while the digest of its last
// blocks may still be under way, and the next piece's bytes may already arrive meanwhile. It lives
// from one piece of an upload to the next while the service runs; its thread only while there
// are blocks to take in.
class RunningDigest final {
public:
    // Goes on from `start`, which covers the upload's first start->size() bytes.
    RunningDigest(std::unique_ptr<ResumableSha256> start, PieceWriter::Spares& spares);
    // Drops the blocks that wait, and waits for the one being taken in.
    ~RunningDigest();
    RunningDigest(const RunningDigest&) = delete;
    RunningDigest& operator=(const RunningDigest&) = delete;

    // The bytes [from, to) of `block`, which follow every byte given before; the block goes back
    // to the spares once taken in. Waits while a few blocks wait already.
    void give(PieceWriter::BlockMemory block, std::size_t from, std::size_t to);
    // The count of bytes given, from the upload's first.
    std::uint64_t given();
    // The state of the digest as ResumableSha256::saved() gives it, at once: it may cover fewer
    // bytes than were given (those still waiting, and the block being taken in).
    std::string saved();
    // Waits until every byte given is taken in.
    void drain();

private:
    struct Waiting {
        PieceWriter::BlockMemory memory;
        std::size_t from = 0;
        std::size_t to = 0;
    };
    void hashLoop();

    std::unique_ptr<ResumableSha256> running;
    PieceWriter::Spares& spares;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Waiting> waiting;
    std::uint64_t givenBytes;
    // The state after the last block taken in, made by the thread as it goes: a caller that
    // waited for the thread to pause would wait for every block queued behind it.
    std::string lastSaved;
    // Whether the thread is taking in a block, out of the lock.
    bool hashing = false;
    // Whether the thread runs; it ends once nothing waits.
    bool threadRunning = false;
    bool stopping = false;
    std::thread thread;
};
