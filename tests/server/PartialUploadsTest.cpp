#include "PartialUploads.h"

#include "ContentDigest.h"
#include "TemporaryFolder.h"
#include "TusHeaders.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <span>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Lookup = PartialUploads::Lookup;
using Opening = PartialUploads::Opening;

constexpr std::int64_t start = 1'700'000'000;
constexpr std::int64_t day = 24 * 3600;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from one offset to the next, so that a byte in the wrong place shows.
std::string noise(std::size_t size) {
    std::mt19937 generator(20);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Whether files in the folder can be opened for writing around the page cache.
bool takesDirectWrites(const fs::path& folder) {
    const fs::path probe = folder / "direct-probe";
    std::ofstream(probe) << "";
    const int descriptor = ::open(probe.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (descriptor >= 0)
        ::close(descriptor);
    fs::remove(probe);
    return descriptor >= 0;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class PartialUploadsTest : public testing::Test {
protected:
    void SetUp() override { reopen(start); }

    void reopen(std::int64_t now) {
        uploads = std::make_unique<PartialUploads>();
        std::string error;
        ASSERT_TRUE(uploads->open(folder.path(), now, error)) << error;
    }

    PartialUploads::Upload created(std::int64_t account, std::uint64_t length,
                                   std::string fileName = "IMG_0001.jpg") {
        PartialUploads::Upload upload;
        upload.account = account;
        upload.length = length;
        upload.expires = start + day;
        upload.fileName = std::move(fileName);
        upload.isPublic = true;
        upload.sha256 = ContentDigest::of("whole file");
        const auto made = uploads->create(upload);
        EXPECT_TRUE(made);
        return made.value_or(upload);
    }

    // Appends bytes as one piece, kept with an expiry a day after `now`.
    bool append(const PartialUploads::Upload& upload, std::string_view bytes,
                std::int64_t now = start) {
        std::unique_ptr<PartialUploads::Piece> piece;
        return uploads->begin(upload, piece) == Opening::Opened && piece->write(bytes) &&
               piece->keep(now + day);
    }

    // Sends the rest of `content` to the upload as found, in one piece: the file then
    // holds every byte in its place, and the kept digest is that of the whole content.
    void expectCompletedFrom(const PartialUploads::Upload& found, const std::string& content) {
        ASSERT_TRUE(append(found, std::string_view(content).substr(found.offset)));
        PartialUploads::Upload complete;
        ASSERT_EQ(uploads->find(found.id, found.account, start, complete), Lookup::Found);
        EXPECT_EQ(complete.offset, content.size());
        EXPECT_TRUE(readAll(uploads->bytesPath(found.id)) == content);
        const auto running = ResumableSha256::restored(complete.sha256State, complete.offset);
        ASSERT_TRUE(running);
        EXPECT_EQ(running->digest(), ContentDigest::of(content));
    }

    TemporaryFolder folder;
    fs::path partial = folder.path() / "partial";
    std::unique_ptr<PartialUploads> uploads;
};

TEST_F(PartialUploadsTest, KeepsEachUploadUnderAnUnguessableNameForItsAccountOnly) {
    const auto first = created(1, 10, "\"a\\\r\n\xff.jpg");
    const auto second = created(1, 10);
    EXPECT_EQ(first.id.size(), 32u);
    EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.offset, 0u);

    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(first.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.id, first.id);
    EXPECT_EQ(found.length, 10u);
    EXPECT_EQ(found.fileName, "\"a\\\r\n\xff.jpg");
    EXPECT_TRUE(found.isPublic);
    EXPECT_EQ(found.sha256, ContentDigest::of("whole file"));
    EXPECT_EQ(found.expires, start + day);
    EXPECT_EQ(uploads->find(first.id, 2, start, found), Lookup::Missing) << "another account";
    for (const std::string& id : {std::string("../partial/") + first.id.substr(11),
                                  std::string(32, 'A'), first.id + "0", std::string()})
        EXPECT_EQ(uploads->find(id, 1, start, found), Lookup::Missing) << id;

    // The service's own names, not the client's; readable by the service alone.
    for (const std::string& name : namesIn(partial)) {
        EXPECT_TRUE(name.ends_with(".bytes") || name.ends_with(".state")) << name;
        struct stat status {};
        ASSERT_EQ(::stat((partial / name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(namesIn(partial).size(), 4u);
}

TEST_F(PartialUploadsTest, AppendsPiecesKeptDiscardedOrCutOff) {
    const auto upload = created(1, 10);
    ASSERT_TRUE(append(upload, "abc", start + 5));
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, 3u);
    EXPECT_EQ(found.expires, start + 5 + day) << "a day after the last piece";

    // A discarded piece leaves the upload where it was.
    {
        std::unique_ptr<PartialUploads::Piece> piece;
        ASSERT_EQ(uploads->begin(found, piece), Opening::Opened);
        ASSERT_TRUE(piece->write("XYZ"));
        EXPECT_EQ(piece->offset(), 6u);
        piece->discard();
    }
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, 3u);
    EXPECT_EQ(readAll(uploads->bytesPath(upload.id)), "abc");

    // A piece cut off keeps what arrived; nothing runs past the length.
    {
        std::unique_ptr<PartialUploads::Piece> piece;
        ASSERT_EQ(uploads->begin(found, piece), Opening::Opened);
        ASSERT_TRUE(piece->write("de"));
        EXPECT_FALSE(piece->write("fghijk")) << "past the length";
    }
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, 5u);
    ASSERT_TRUE(append(found, "fghij"));
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, 10u);
    EXPECT_EQ(readAll(uploads->bytesPath(upload.id)), "abcdefghij");
}

TEST_F(PartialUploadsTest, KeepsTheSha256OfTheBytesKeptAcrossARestart) {
    const std::string content = "the whole file, sent in pieces across a restart";
    const auto upload = created(1, content.size());
    ASSERT_TRUE(append(upload, content.substr(0, 10)));
    // A piece dropped, and one whose bytes were written but not kept when the service
    // stopped: neither counts in the digest.
    std::unique_ptr<PartialUploads::Piece> piece;
    ASSERT_EQ(uploads->begin(upload, piece), Opening::Opened);
    ASSERT_TRUE(piece->write("dropped"));
    piece->discard();
    piece.reset();
    std::ofstream(uploads->bytesPath(upload.id), std::ios::binary | std::ios::app) << "lost";
    reopen(start);
    ASSERT_TRUE(append(upload, content.substr(10, 20)));
    reopen(start);
    ASSERT_TRUE(append(upload, content.substr(30)));

    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(readAll(uploads->bytesPath(upload.id)), content);
    const auto running = ResumableSha256::restored(found.sha256State, found.offset);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->digest(), ContentDigest::of(content));
}

TEST_F(PartialUploadsTest, GoesOnWithoutADigestFromAStateThatHasNone) {
    const std::string content = "bytes first sent to an earlier build";
    const auto upload = created(1, content.size());
    ASSERT_TRUE(append(upload, content.substr(0, 8)));
    // As an earlier build wrote it: version 1, no digest.
    std::ofstream(partial / (upload.id + ".state"))
        << tus::metadataText({{"version", "1"},
                              {"account", "1"},
                              {"length", std::to_string(content.size())},
                              {"offset", "8"},
                              {"expires", std::to_string(start + day)},
                              {"filename", "a.jpg"},
                              {"privacy", "public"},
                              {"sha256", ContentDigest::of(content)}})
        << "\n";
    reopen(start);
    ASSERT_TRUE(append(upload, content.substr(8)));
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, content.size());
    EXPECT_EQ(readAll(uploads->bytesPath(upload.id)), content);
    EXPECT_TRUE(found.sha256State.empty());
}

// The state may hold the digest of fewer bytes than it counts (the digest lags behind the bytes
// made durable): after a restart, the rest is read back from the file. A digest of more bytes
// than are kept, or of another upload's, is not used; the whole file is then read once complete.
TEST_F(PartialUploadsTest, TakesUpADigestThatLagsBehindTheBytesKept) {
    const std::string content = noise(3 * (1 << 20) + 7);
    const std::size_t kept = (1 << 20) + 5;
    struct Case {
        const char* what;
        std::size_t covered;
        bool usable;
    };
    for (const Case& one :
         {Case{"none of them", 0, true}, Case{"some of them", 4099, true},
          Case{"all of them", kept, true}, Case{"more than them", kept + 1, false}}) {
        SCOPED_TRACE(one.what);
        const auto upload = created(1, content.size());
        ASSERT_TRUE(append(upload, content.substr(0, kept)));
        ResumableSha256 digest;
        digest.add(std::string_view(content).substr(0, one.covered));
        std::ofstream(partial / (upload.id + ".state"))
            << tus::metadataText({{"version", "2"},
                                  {"account", "1"},
                                  {"length", std::to_string(content.size())},
                                  {"offset", std::to_string(kept)},
                                  {"expires", std::to_string(start + day)},
                                  {"filename", "a.mp4"},
                                  {"privacy", "public"},
                                  {"sha256", ContentDigest::of(content)},
                                  {"sha256state", digest.saved()}})
            << "\n";
        reopen(start);
        ASSERT_TRUE(append(upload, content.substr(kept)));
        PartialUploads::Upload found;
        ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
        EXPECT_TRUE(readAll(uploads->bytesPath(upload.id)) == content);
        const auto running = ResumableSha256::restored(found.sha256State, found.offset);
        EXPECT_EQ(running != nullptr, one.usable);
        if (running) {
            EXPECT_EQ(running->digest(), ContentDigest::of(content));
        }
    }
}

TEST_F(PartialUploadsTest, TakesOnePieceOfAnUploadAtATime) {
    const auto upload = created(1, 10);
    uploads->waitForPieces(std::chrono::milliseconds(0));
    std::unique_ptr<PartialUploads::Piece> piece;
    ASSERT_EQ(uploads->begin(upload, piece), Opening::Opened);
    std::unique_ptr<PartialUploads::Piece> other;
    EXPECT_EQ(uploads->begin(upload, other), Opening::Busy);
    EXPECT_FALSE(uploads->remove(upload.id)) << "removed under a piece";
    EXPECT_EQ(uploads->removeExpired(start + 2 * day), 0u);
    ASSERT_TRUE(piece->write("ab"));
    ASSERT_TRUE(piece->keep(start + day));
    piece.reset();
    ASSERT_EQ(uploads->begin(upload, other), Opening::Opened);
    EXPECT_EQ(other->offset(), 2u) << "the offset as it is now, not as the caller found it";
    other.reset();
    EXPECT_TRUE(uploads->remove(upload.id));
    EXPECT_FALSE(uploads->remove(upload.id));
    EXPECT_TRUE(namesIn(partial).empty());
}

// A client whose connection broke off sends its next piece at once: the piece still under way
// on the broken connection ends meanwhile, and the next one is taken rather than refused.
TEST_F(PartialUploadsTest, WaitsForThePieceUnderWayToEnd) {
    const auto upload = created(1, 10);
    uploads->waitForPieces(std::chrono::minutes(1));
    auto piece = std::make_unique<std::unique_ptr<PartialUploads::Piece>>();
    ASSERT_EQ(uploads->begin(upload, *piece), Opening::Opened);
    ASSERT_TRUE((*piece)->write("abc"));
    std::promise<Opening> opened;
    std::unique_ptr<PartialUploads::Piece> next;
    std::atomic<bool> asking = false;
    std::thread client([&] {
        asking = true;
        opened.set_value(uploads->begin(upload, next));
    });
    while (!asking)
        std::this_thread::yield();
    // Broken off, most likely while the next piece is being asked for: what arrived is kept.
    piece.reset();
    client.join();
    ASSERT_EQ(opened.get_future().get(), Opening::Opened);
    EXPECT_EQ(next->offset(), 3u);
}

TEST_F(PartialUploadsTest, CountsTheBytesAwaitedByAccount) {
    const auto first = created(1, 100);
    created(1, 50);
    created(2, 1000);
    ASSERT_TRUE(append(first, std::string(30, 'x')));
    EXPECT_EQ(uploads->awaited(1), 120u);
    EXPECT_EQ(uploads->awaited(2), 1000u);
    EXPECT_EQ(uploads->awaited(), 1120u);
}

TEST_F(PartialUploadsTest, KeepsAFinishedUploadWithoutBytes) {
    PartialUploads::Upload held;
    held.account = 1;
    held.length = 5000;
    held.expires = start + day;
    held.fileName = "IMG_0001.jpg";
    held.sha256 = ContentDigest::of("whole file");
    held.finished = true;
    const auto made = uploads->create(held);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->offset, 5000u);
    EXPECT_EQ(uploads->awaited(), 0u) << "no bytes awaited";
    std::unique_ptr<PartialUploads::Piece> piece;
    EXPECT_EQ(uploads->begin(*made, piece), Opening::Failed) << "no piece taken";
    EXPECT_FALSE(piece);

    // As the service finds it when it starts again, and when a state claims to be finished
    // before its last byte (written by hand: no build writes one).
    const std::string forged(32, 'f');
    std::ofstream(partial / (forged + ".bytes")) << "0123456789";
    std::ofstream(partial / (forged + ".state"))
        << tus::metadataText({{"version", "1"},
                              {"account", "1"},
                              {"length", "5000"},
                              {"offset", "10"},
                              {"expires", std::to_string(start + day)},
                              {"filename", "a.jpg"},
                              {"privacy", "public"},
                              {"sha256", ContentDigest::of("whole file")},
                              {"finished", "yes"}})
        << "\n";
    reopen(start + day - 1);
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(made->id, 1, start + day - 1, found), Lookup::Found);
    EXPECT_TRUE(found.finished);
    EXPECT_EQ(found.offset, 5000u);
    EXPECT_EQ(readAll(uploads->bytesPath(made->id)), "");
    EXPECT_EQ(uploads->find(forged, 1, start, found), Lookup::Missing);
    EXPECT_EQ(namesIn(partial),
              (std::vector<std::string>{made->id + ".bytes", made->id + ".state"}));
    reopen(start + day);
    EXPECT_TRUE(namesIn(partial).empty()) << "removed at the start once expired";
}

TEST_F(PartialUploadsTest, RemovesExpiredUploads) {
    const auto early = created(1, 10);
    const auto late = created(1, 10);
    ASSERT_TRUE(append(late, "a", start + 100));
    PartialUploads::Upload found;
    EXPECT_EQ(uploads->find(early.id, 1, start + day - 1, found), Lookup::Found);
    EXPECT_EQ(uploads->find(early.id, 1, start + day, found), Lookup::Expired);
    EXPECT_EQ(uploads->find(early.id, 1, start + day, found), Lookup::Missing) << "removed";
    EXPECT_EQ(uploads->removeExpired(start + day + 99), 0u);
    EXPECT_EQ(uploads->removeExpired(start + day + 100), 1u);
    EXPECT_TRUE(namesIn(partial).empty());
}

TEST_F(PartialUploadsTest, TidiesUpAtTheStartAndLeavesALaterBuildsUploadsAlone) {
    const auto expired = created(1, 10);
    const auto kept = created(1, 10);
    ASSERT_TRUE(append(kept, "abc", start + day));
    // As a crash leaves them: bytes written past the durable offset, a state half written,
    // bytes whose creation did not finish, a state that cannot be read.
    std::ofstream(uploads->bytesPath(kept.id), std::ios::binary | std::ios::app) << "garbage";
    std::ofstream(partial / (kept.id + ".state.new")) << "version 1,acc";
    const std::string orphan(32, 'e');
    std::ofstream(partial / (orphan + ".bytes")) << "orphan";
    const std::string broken(32, 'b');
    std::ofstream(partial / (broken + ".bytes")) << "b";
    std::ofstream(partial / (broken + ".state")) << "version MQ==,account !!";
    // A later build's upload, and a file that is none of the service's.
    const std::string later(32, 'c');
    const std::string laterState = "version Mw==,whatever eA==\n";
    std::ofstream(partial / (later + ".state")) << laterState;
    std::ofstream(partial / (later + ".bytes")) << "later";
    std::ofstream(partial / "notes.txt") << "notes";

    reopen(start + day + 1);
    PartialUploads::Upload found;
    EXPECT_EQ(uploads->find(expired.id, 1, start + day + 1, found), Lookup::Missing);
    ASSERT_EQ(uploads->find(kept.id, 1, start + day + 1, found), Lookup::Found);
    EXPECT_EQ(found.offset, 3u);
    EXPECT_EQ(readAll(uploads->bytesPath(kept.id)), "abc");
    EXPECT_EQ(uploads->find(later, 1, start, found), Lookup::Missing);
    EXPECT_EQ(readAll(partial / (later + ".state")), laterState);
    std::vector<std::string> left{later + ".bytes", later + ".state", kept.id + ".bytes",
                                  kept.id + ".state", "notes.txt"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(namesIn(partial), left);
}

// Pieces of many sizes, each arriving in buffers of another size, written around the page cache
// and through it: the file holds every byte in its place, and the kept digest covers exactly
// them, across a restart after every piece. Every other buffer is put straight into the piece's
// room, as a request's body is read into it, rather than written.
struct PieceSizes {
    const char* name;
    std::vector<std::size_t> pieces;
    std::size_t buffer;
};

class PiecesTest : public PartialUploadsTest, public testing::WithParamInterface<bool> {};

// Puts the bytes into the piece's room and commits them, room after room.
bool fillRoom(PartialUploads::Piece& piece, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::span<char> room = piece.room();
        if (room.empty())
            return false;
        const std::size_t count = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), count);
        if (!piece.commit(count))
            return false;
        bytes.remove_prefix(count);
    }
    return true;
}

TEST_P(PiecesTest, KeepsOddPiecesAndUnalignedStartsByteExact) {
    constexpr std::size_t mib = 1 << 20;
    const PieceSizes cases[] = {
        {"whole blocks", {4 * mib, 2 * mib}, 64 * 1024},
        {"a start inside a block after an odd piece", {4097, 5 * mib + 3, 1}, 65536 + 13},
        {"pieces smaller than a block", {1, 2, 4093, 4096, 8191, 3}, 1000},
        {"odd pieces past the blocks under way", {5'000'001, 1'234'567}, 3 * mib + 1},
        {"one buffer per byte at a block's edge", {4095, 2, 4095}, 1},
    };
    const bool direct = GetParam();
    const bool directPossible = direct && takesDirectWrites(partial);
    for (const PieceSizes& sizes : cases) {
        SCOPED_TRACE(sizes.name);
        std::size_t total = 0;
        for (const std::size_t size : sizes.pieces)
            total += size;
        const std::string content = noise(total);
        const auto upload = created(1, total);
        std::size_t at = 0;
        for (const std::size_t size : sizes.pieces) {
            uploads->writeDirectly(direct);
            std::unique_ptr<PartialUploads::Piece> piece;
            ASSERT_EQ(uploads->begin(upload, piece), Opening::Opened);
            EXPECT_EQ(piece->writesDirectly(), directPossible);
            bool intoRoom = false;
            for (std::size_t from = at; from < at + size; from += sizes.buffer) {
                const std::string_view bytes = std::string_view(content).substr(
                    from, std::min(sizes.buffer, at + size - from));
                ASSERT_TRUE(intoRoom ? fillRoom(*piece, bytes) : piece->write(bytes));
                intoRoom = !intoRoom;
            }
            if (at + size == total) {
                EXPECT_TRUE(piece->room().empty()) << "no room past the upload's length";
                EXPECT_FALSE(piece->commit(1));
            }
            ASSERT_TRUE(piece->keep(start + day));
            piece.reset();
            at += size;
            reopen(start);
            PartialUploads::Upload found;
            ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
            EXPECT_EQ(found.offset, at);
            ASSERT_TRUE(readAll(uploads->bytesPath(upload.id)) == content.substr(0, at))
                << "the bytes up to " << at;
            // The digest may lag behind the bytes kept, never ahead of them, and covers them
            // all once the upload is complete.
            const auto running = ResumableSha256::restored(found.sha256State);
            ASSERT_TRUE(running);
            ASSERT_LE(running->size(), at);
            if (at == total) {
                EXPECT_EQ(running->size(), at);
            }
            EXPECT_EQ(running->digest(), ContentDigest::of(content.substr(0, running->size())));
        }
    }
}

TEST_P(PiecesTest, LeavesADiscardedPieceNoTrace) {
    const std::string content = noise(6 * (1 << 20) + 5);
    const auto upload = created(1, content.size());
    uploads->writeDirectly(GetParam());
    ASSERT_TRUE(append(upload, content.substr(0, 4097)));
    // Past the blocks one piece holds at once, so that some are on the disk when it is dropped.
    {
        std::unique_ptr<PartialUploads::Piece> piece;
        ASSERT_EQ(uploads->begin(upload, piece), Opening::Opened);
        ASSERT_TRUE(piece->write(noise(5 * (1 << 20))));
        piece->discard();
    }
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, 4097u);
    EXPECT_TRUE(readAll(uploads->bytesPath(upload.id)) == content.substr(0, 4097));

    expectCompletedFrom(found, content);
}

// The file may grow no further than `limit` bytes while it lives: writes past it fail (EFBIG)
// as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    void (*previous)(int) = nullptr;
};

TEST_P(PiecesTest, TellsOfAFailedWriteAndCountsNothingOfThePiece) {
    const std::string content = noise(3 * (1 << 20) + 11);
    const auto upload = created(1, content.size());
    uploads->writeDirectly(GetParam());
    ASSERT_TRUE(append(upload, content.substr(0, 5)));
    {
        const FileSizeLimit limit(2 * (1 << 20) + 100);
        std::unique_ptr<PartialUploads::Piece> piece;
        ASSERT_EQ(uploads->begin(upload, piece), Opening::Opened);
        bool wrote = true;
        for (std::size_t from = 5; wrote && from < content.size(); from += 100'000)
            wrote = piece->write(std::string_view(content).substr(from, 100'000));
        EXPECT_FALSE(wrote && piece->keep(start + day)) << "the failure told at write or keep";
    }
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, 5u) << "nothing of the failed piece counted";

    // The client goes on from there once the disk has room again.
    reopen(start);
    uploads->writeDirectly(GetParam());
    expectCompletedFrom(found, content);
}

// Pieces answered while their bytes still reach the disk, each next one begun at once: the
// upload is found as it will be, a dropped piece in the middle leaves no trace, and what was
// answered is on the disk, with its digest, once the service has stopped.
TEST_P(PiecesTest, TakesPiecesAnsweredBeforeTheirBytesAreDurable) {
    constexpr std::size_t mib = 1 << 20;
    const std::vector<std::size_t> sizes = {4 * mib + 1, 1, 3 * mib + 4095, 100'000, 5 * mib};
    std::size_t total = 0;
    for (const std::size_t size : sizes)
        total += size;
    const std::string content = noise(total);
    const std::string dropped = noise(3 * mib);
    const auto upload = created(1, total + 7);
    uploads->writeDirectly(GetParam());
    std::size_t at = 0;
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        SCOPED_TRACE(index);
        PartialUploads::Upload found;
        ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
        EXPECT_EQ(found.offset, at);
        if (index == 2) {
            // Its checksum did not match.
            std::unique_ptr<PartialUploads::Piece> piece;
            ASSERT_EQ(uploads->begin(found, piece), Opening::Opened);
            ASSERT_TRUE(piece->write(dropped));
            piece->discard();
        }
        std::unique_ptr<PartialUploads::Piece> piece;
        ASSERT_EQ(uploads->begin(found, piece), Opening::Opened);
        ASSERT_EQ(piece->offset(), at);
        for (std::size_t from = at; from < at + sizes[index]; from += 300'000)
            ASSERT_TRUE(piece->write(std::string_view(content).substr(
                from, std::min<std::size_t>(300'000, at + sizes[index] - from))));
        ASSERT_TRUE(piece->keepLater(start + day));
        at += sizes[index];
        EXPECT_EQ(piece->state().offset, at);
    }
    reopen(start);
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, total);
    ASSERT_TRUE(readAll(uploads->bytesPath(upload.id)) == content);
    const auto running = ResumableSha256::restored(found.sha256State);
    ASSERT_TRUE(running);
    ASSERT_LE(running->size(), total);
    EXPECT_EQ(running->digest(), ContentDigest::of(content.substr(0, running->size())));
}

// A piece answered early whose bytes then fail to reach the disk: the piece after it fails too,
// and the upload is found where it was before it, to go on from there.
TEST_P(PiecesTest, APieceAnsweredEarlyThatFailsLeavesTheOffsetBeforeIt) {
    constexpr std::size_t first = 3 << 20;
    const std::string content = noise(first + 300'000);
    const auto upload = created(1, content.size());
    uploads->writeDirectly(GetParam());
    {
        const FileSizeLimit limit(first + 1000);
        // Kept; the failing piece after it waits for it to be written before it fails, which
        // leaves the time to begin a third.
        std::unique_ptr<PartialUploads::Piece> piece;
        ASSERT_EQ(uploads->begin(upload, piece), Opening::Opened);
        ASSERT_TRUE(piece->write(std::string_view(content).substr(0, first)));
        ASSERT_TRUE(piece->keepLater(start + day));
        piece.reset();
        std::unique_ptr<PartialUploads::Piece> failing;
        ASSERT_EQ(uploads->begin(upload, failing), Opening::Opened);
        // Smaller than a block: nothing is written before the piece is answered.
        ASSERT_TRUE(failing->write(std::string_view(content).substr(first, 100'000)));
        ASSERT_TRUE(failing->keepLater(start + day));
        failing.reset();
        // Begun, most often, while the one before is still on its way; else after it failed.
        std::unique_ptr<PartialUploads::Piece> next;
        ASSERT_EQ(uploads->begin(upload, next), Opening::Opened);
        if (next->offset() != first) {
            ASSERT_EQ(next->offset(), first + 100'000);
            next->write(std::string_view(content).substr(first + 100'000, 10));
            EXPECT_FALSE(next->keep(start + day)) << "kept after bytes that never arrived";
        }
    }
    PartialUploads::Upload found;
    ASSERT_EQ(uploads->find(upload.id, 1, start, found), Lookup::Found);
    EXPECT_EQ(found.offset, first);
    expectCompletedFrom(found, content);
}

INSTANTIATE_TEST_SUITE_P(DirectAndThroughThePageCache, PiecesTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Direct" : "PageCache";
                         });

} // namespace
