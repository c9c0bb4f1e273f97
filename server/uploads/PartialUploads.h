#pragma once

#include "PieceWriter.h"
#include "ResumableSha256.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Resumable uploads that have not reached their last byte, in the data folder's partial/
// folder: upload X's bytes in "X.bytes", its state in "X.state". X is 32 hexadecimal digits
// drawn at random (128 bits), the names are the service's own and end in none of the
// extensions a picture watcher looks for. The state is written whole to a new file that then
// takes the old one's place; it records the bytes made durable, and what lies past them
// after a crash is cut off when the service starts again.
//
// A finished upload is a state alone (its bytes file stays empty): the address given to a
// client for bytes its account already held, so that a client that asks there, or sends a
// piece there, hears that the upload is complete. It expires as the others do.
class PartialUploads final {
public:
    struct Upload {
        std::string id;
        std::int64_t account = 0;
        std::uint64_t length = 0;
        std::uint64_t offset = 0;
        // Seconds since the epoch.
        std::int64_t expires = 0;
        // As the client named the file: any bytes.
        std::string fileName;
        bool isPublic = false;
        // The whole file's SHA-256, 32 bytes.
        std::string sha256;
        // Every byte was held before any was sent: no bytes, and offset == length.
        bool finished = false;
        // The saved state of the SHA-256 of the upload's first bytes (see ResumableSha256): of
        // all those up to the offset once complete, of fewer before (the digest may lag behind
        // the bytes made durable; the rest is read back from the file when the service starts
        // again). Empty when it is not known (a state written by an earlier build), and then the
        // whole file is read again for its digest once complete.
        std::string sha256State;
    };

    // The state files this build writes; a later build's are left alone and never used.
    // Version 1 lacks the running SHA-256.
    static constexpr int stateVersion = 2;

    // Creates partial/ (0700) under root, and removes the uploads that have expired by `now`
    // and those whose files are broken. False, with a reason, when the folder cannot be made.
    bool open(const std::filesystem::path& root, std::int64_t now, std::string& error);

    // A new upload as described, with an id of its own, at offset 0 (at its length when
    // finished); nothing when its files cannot be made.
    std::optional<Upload> create(Upload upload);

    enum class Lookup { Found, Missing, Expired, Failed };
    // The account's upload `id`. Another account's upload, an id of another form, a later
    // build's upload: Missing. One whose expiry has passed is removed, and Expired.
    Lookup find(std::string_view id, std::int64_t account, std::int64_t now, Upload& found);

    // Bytes of one request appended to an upload. Only one is under way for an upload at a
    // time. Dropped without keep() or discard(), it keeps what was written (the client may
    // go on from there).
    class Piece {
    public:
        ~Piece();
        Piece(const Piece&) = delete;
        Piece& operator=(const Piece&) = delete;

        // False when the bytes could not be written, or would run past the upload's length.
        bool write(std::string_view bytes);
        // Room for the next bytes, which the caller puts there and then commits, rather than
        // write them (see PieceWriter::room); no more than the upload's length leaves. Empty
        // once the piece has ended, or the bytes failed to be written.
        std::span<char> room();
        // Takes the first `count` bytes of the room given last; false as write() is.
        bool commit(std::size_t count);
        // The upload's offset with what was written.
        std::uint64_t offset() const { return upload.offset + written; }
        const Upload& state() const { return upload; }
        // Makes the bytes durable and the upload's expiry `expires`; false when it could not,
        // and then nothing of this piece is counted.
        bool keep(std::int64_t expires);
        // As keep, but the bytes are made durable behind the caller's back, so that the piece
        // may be answered while they still reach the disk (a piece that ends the upload is kept
        // at once, as with keep, and so is one that finds too many pieces on their way). Meanwhile
        // find() gives the upload as it will be, and the next piece may arrive: its bytes are
        // taken, written once these are, and counted once these are durable. If that fails,
        // the upload stays at the offset it had, as after a crash, the next piece fails too,
        // and the client hears that offset at its next request. False when the bytes already
        // failed to be written.
        bool keepLater(std::int64_t expires);
        // Drops this piece's bytes: the upload stays at the offset it had before.
        void discard();
        // Whether the bytes go to the disk around the page cache (for tests).
        bool writesDirectly() const { return writer && writer->writesDirectly(); }

    private:
        friend class PartialUploads;
        struct Closing;
        Piece(PartialUploads& owner, Upload upload, int descriptor, bool direct,
              std::shared_ptr<Closing> previous);
        void release();

        PartialUploads& owner;
        // The piece before, still being made durable when this one began; nothing of this one
        // reaches the file, or the state, before it has.
        std::shared_ptr<Closing> previous;
        Upload upload;
        int descriptor;
        std::uint64_t written = 0;
        bool ended = false;
        std::shared_ptr<RunningDigest> digest;
        // Declared after `digest`, which it gives to: stopped before it goes.
        std::unique_ptr<PieceWriter> writer;
    };
    enum class Opening { Opened, Busy, Failed };
    // Begins appending to a found upload, at the offset its state holds; Busy while another
    // piece of it is still under way after the wait set by waitForPieces. (A client whose
    // connection broke off tries again at once, often before the piece it was sending has
    // ended here; refused, it would have sent a socket's worth of bytes for nothing.)
    // piece of it is under way.
    Opening begin(const Upload& upload, std::unique_ptr<Piece>& piece);

    // Waits for the pieces still being made durable.
    ~PartialUploads();
    // Waits until every piece answered so far is durable, and its state written.
    void awaitDurable();

    // The upload's bytes, for storing it once complete.
    std::filesystem::path bytesPath(std::string_view id) const;
    // Removes an upload's files; false when it did not exist or a piece of it is under way.
    bool remove(std::string_view id);
    // Removes every upload whose expiry has passed and that has no piece under way; the
    // number removed.
    std::size_t removeExpired(std::int64_t now);
    // Makes room for one more upload of `account`, which holds at most `limit`: its uploads
    // that expire first (those left longest without a piece) are removed until it holds fewer.
    // False when that cannot be done because pieces of them are under way.
    bool makeRoom(std::int64_t account, std::size_t limit);
    // The bytes that the account's uploads (every account's, for 0) still await. With
    // `activeSince`, only of those with a piece under way, or that took a byte (or were made,
    // or found when the service started) at that time or later: a claim left idle lapses.
    std::uint64_t awaited(std::int64_t account = 0,
                          std::optional<std::int64_t> activeSince = std::nullopt);
    // The upload was made, or took bytes, at `now`.
    void progressed(std::string_view id, std::int64_t now);
    // Whether pieces are written around the page cache where the file system allows it (the
    // default); off, as on a file system that refuses it.
    void writeDirectly(bool direct) { directWrites = direct; }
    // How long begin() waits for another piece of the same upload to end (half a second by
    // default).
    void waitForPieces(std::chrono::milliseconds wait) { busyWait = wait; }

private:
    std::filesystem::path statePath(std::string_view id) const;
    bool writeState(const Upload& upload);
    // The upload's state as read from its file; nothing when it cannot be read or trusted.
    std::optional<Upload> readState(std::string_view id) const;
    // As readState, or as it will be once the piece on its way to the disk is there.
    std::optional<Upload> stateOf(std::string_view id);
    std::vector<std::string> ids() const;
    void removeFiles(std::string_view id);
    // The running digest of an upload that a piece begins, kept from its last piece when it
    // covers every byte kept, else taken up from the state; nothing when neither can be had.
    std::shared_ptr<RunningDigest> digestFor(const Upload& upload, int descriptor,
                                             bool afterPending);
    // Drops the running digest of an upload whose last piece was not kept as a whole.
    void forgetDigest(std::string_view id);
    // Waits until every byte of a piece is written, makes them durable, then the state `next`
    // that counts them; false when any of it failed, and the state is then the one before.
    // The piece `previous`, if any, must have been made durable first; `self` (may be null)
    // hears when the bytes are written, for the piece after.
    bool makeDurable(PieceWriter& writer, RunningDigest* digest, int descriptor, Upload& next,
                     Piece::Closing* previous, Piece::Closing* self);
    // Runs makeDurable for a piece on a thread of its own.
    void makeDurableLater(std::unique_ptr<PieceWriter> writer,
                          std::shared_ptr<RunningDigest> digest, int descriptor, Upload next,
                          std::shared_ptr<Piece::Closing> previous);
    // Whether the piece made durable later has been (waits until it is known).
    bool waitFor(Piece::Closing& closing);
    // Whether its bytes have all been written (waits until it is known).
    bool waitForBytes(Piece::Closing& closing);
    // Whether one more piece may be made durable later: fewer than mostClosingLater are.
    bool mayCloseLater();
    // The upload's latest piece still being made durable, if any; under the lock.
    std::shared_ptr<Piece::Closing> closingOf(std::string_view id);

    std::filesystem::path folder;
    bool directWrites = true;
    std::chrono::milliseconds busyWait{500};
    PieceWriter::Spares spares;
    std::mutex mutex;
    std::condition_variable pieceEnded;
    // The uploads with a piece under way.
    std::set<std::string, std::less<>> busy;
    // The uploads for which a request waits in begin().
    std::set<std::string, std::less<>> waitedFor;
    // The pieces being made durable behind their answers, in the order they were answered,
    // with their threads; one whose thread has ended is joined and dropped when the next one
    // starts, or at the end.
    static constexpr std::ptrdiff_t mostClosingLater = 32;
    std::vector<std::shared_ptr<Piece::Closing>> closers;
    // When each upload was made or last took bytes, as told to progressed().
    std::map<std::string, std::int64_t, std::less<>> progress;
    // The running digests of the uploads that have had pieces since the service started.
    std::map<std::string, std::shared_ptr<RunningDigest>, std::less<>> digests;
};
