/*
 * Tests CUploadRequest against a LoopbackHttpServer on the loopback address. Each test writes
 * files into a TemporaryFolder, hands their paths to a RecordingListener that serves them as the
 * queue, and starts the request. It then compares the multipart body, and where checked its chunk
 * sizes, with parts built from the same boundary, and the listener's call log with the expected
 * calls. Settings live in a per-test SQLite hive. The account-rejection tests fill it with
 * StoreAccount, lock it through HiveHolder and inspect it with StoredAccountValues.
 */
#include "CUploadRequest.h"

#include "LoopbackHttpServer.h"
#include "RegistryKey.h"
#include "ServiceTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryFolder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The multipart boundary every expected part is built from; it has to match the one CUploadRequest
// writes, or no body comparison can pass.
const std::string boundary = "---------------------------"
                             "54321543215432";
// Closing delimiter that ends every expected body; its size is also the last expected chunk in the
// chunk-size checks.
const std::string closing = "--" + boundary + "--\r\n";

class CUploadRequestTest : public ::testing::Test {
protected:
    // Options shared by the fixture's requests: a fixed draw, the per-test hive, and an
    // account-rejected handler that records each call so that the test thread can read it or wait
    // for it.
    RequestOptions Options() {
        RequestOptions options;
        options.draw = [] { return 12345; };
        options.hive = hive;
        // The test thread waits for this handler through a condition variable, so it appends under
        // rejectedMutex and wakes WaitForRejection; the bool records whether the account values
        // were wiped.
        options.accountRejected = [this](const std::u16string& text, bool wiped) {
            std::lock_guard guard(rejectedMutex);
            rejections.push_back({text, wiped});
            rejectedChanged.notify_all();
        };
        return options;
    }

    // EXPECT rather than ASSERT here, because a fatal gtest assertion cannot be used in a function
    // that returns a value.
    std::unique_ptr<CUploadRequest> MakeRequest(const LoopbackHttpServer& server) {
        auto request =
            std::make_unique<CUploadRequest>(u"127.0.0.1", server.port(), u"/photos", Options());
        EXPECT_TRUE(request->SetCredentials("anna", "pw", "T7"));
        return request;
    }

    // A file of the given size whose bytes count upward.
    std::string MakeFile(const std::string& name, std::size_t size) {
        const fs::path path = folder.path() / name;
        std::string bytes(size, '\0');
        // Bytes wrap at 251, which does not divide 4096, so neighbouring 4096-byte pieces start on
        // different values and a piece sent twice or out of order changes the body.
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i % 251);
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        return path.string();
    }

    // Uploads what the listener hands out and returns the one request the server received.
    LoopbackHttpServer::Request Upload(LoopbackHttpServer& server, RecordingListener& listener) {
        const auto request = MakeRequest(server);
        EXPECT_TRUE(request->Start(&listener));
        EXPECT_TRUE(listener.waitForFinish());
        // Cancel ends the request before the server's record is read.
        request->Cancel();
        const auto requests = server.requests();
        // A server that received nothing yields a default Request instead of at(0) throwing, so
        // callers' checks fail cleanly.
        return requests.empty() ? LoopbackHttpServer::Request{} : requests.at(0);
    }

    // The expected "upload" part: account and terminal id as MakeRequest gives them to
    // SetCredentials, the password in the form the request sends it, and privacy defaulting to
    // "private", what a fresh hive holds.
    static std::string UploadPart(const std::string& privacy = "private") {
        return "--" + boundary +
               "\r\n"
               "Content-Disposition: form-data; name=\"upload\"\r\n"
               "\r\n"
               "authentication=basic\r\n"
               "account=anna\r\n"
               "TerminalId=T7\r\n"
               "password=cHc=\r\n"
               "filePrivacy=" +
               privacy +
               "\r\n"
               "language=en\r\n";
    }

    // Expected header of the "pics" part; the file's bytes follow it directly, then "\r\n".
    static std::string FileHeader(const std::string& name, const std::string& type) {
        return "--" + boundary +
               "\r\n"
               "Content-Disposition: form-data; name=\"pics\"; filename=\"" +
               name +
               "\"\r\n"
               "Content-Type: " +
               type +
               "\r\n"
               "\r\n";
    }

    // Expected "skipinfo" part, which names a file that was skipped or could not be read.
    static std::string SkipPart(const std::string& name) {
        return "--" + boundary +
               "\r\n"
               "Content-Disposition: form-data; name=\"skipinfo\"\r\n"
               "\r\n"
               "skip=" +
               name + "\r\n";
    }

    // A copy taken under the lock, so callers can compare it while the handler may still be
    // running.
    std::vector<std::pair<std::u16string, bool>> Rejected() {
        std::lock_guard guard(rejectedMutex);
        return rejections;
    }

    // False when the bound passed with the handler not called.
    bool WaitForRejection(std::chrono::milliseconds bound) {
        std::unique_lock guard(rejectedMutex);
        // The predicate also covers a rejection recorded before the wait began, and spurious
        // wakeups.
        return rejectedChanged.wait_for(guard, bound, [this] { return !rejections.empty(); });
    }

    // Four account values plus two other settings, so tests can check that a wipe removes the
    // former and keeps the operating mode and metered publishing.
    void StoreAccount() {
        SettingsStore store(hive);
        store.setValue(u"appPath", u"/photos", false);
        store.setValue(u"account", u"anna", false);
        store.setValue(u"password", u"pw", false);
        store.setValue(u"tid", u"T7", false);
        store.setOperatingMode(AskMe);
        store.setPublishOverMetered(false);
    }

    // Which of the four account values the hive still holds.
    std::vector<std::u16string> StoredAccountValues() {
        std::vector<std::u16string> stored;
        const auto key = registry::RegistryKey::open(hive, SettingsStore::keyPath);
        EXPECT_TRUE(key);
        std::byte buffer[64];
        for (const std::u16string_view name : {u"appPath", u"password", u"tid", u"account"}) {
            // A value counts as held for any query status other than Missing.
            if (key && key->query(name, buffer).status != registry::QueryStatus::Missing)
                stored.emplace_back(name);
        }
        return stored;
    }

    // Another writer that holds the hive's write lock from the moment the file has been sent
    // (before the answer comes) until the test lets go.
    struct HiveHolder {
        std::unique_ptr<registry::RegistryKey> key;
        // Optional because the group is started only when progress reaches 100.
        std::optional<registry::RegistryKey::WriteGroup> group;
        // Drops the write group before the key it was started on, the reverse of the order
        // HoldHiveOnceSent builds them.
        void release() {
            group.reset();
            key.reset();
        }
    };
    void HoldHiveOnceSent(RecordingListener& listener, HiveHolder& holder) {
        listener.onProgress = [this, &holder](std::int32_t percent) {
            // Only the call for 100 takes the lock; for a 5-byte file the calls are 0 and then
            // 100, so the hive becomes busy after the file is sent and before the answer is read.
            if (percent != 100)
                return;
            holder.key = registry::RegistryKey::open(hive, SettingsStore::keyPath);
            // A fatal assertion here only returns from the lambda; the test goes on and its later
            // checks fail on their own.
            ASSERT_TRUE(holder.key);
            holder.group.emplace(*holder.key);
            EXPECT_TRUE(holder.group->started());
        };
    }

    TemporaryFolder folder;
    // Declared after folder, so folder.path() is valid when this initialiser runs; each test gets
    // its own hive.
    fs::path hive = folder.path() / "config" / "registry.sqlite";
    std::mutex rejectedMutex;
    std::condition_variable rejectedChanged;
    std::vector<std::pair<std::u16string, bool>> rejections;
};

TEST_F(CUploadRequestTest, StreamsTheFileInPiecesWithProgress) {
    const std::string path = MakeFile("IMG_0001.jpg", 10'000);
    LoopbackHttpServer server;
    RecordingListener listener({path});

    const auto received = Upload(server, listener);

    ASSERT_TRUE(received.complete);
    // Chunked framing and no Content-Length, since the body is streamed as the file is read.
    EXPECT_NE(received.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_EQ(received.head.find("Content-Length"), std::string::npos);
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), {});
    const std::string upload = UploadPart();
    const std::string header = FileHeader("IMG_0001.jpg", "image/jpeg");
    EXPECT_EQ(received.body, upload + header + content + "\r\n" + closing);
    // 10000 bytes go as 4096 + 4096 + 1808 (10000 - 8192); the 2 is the "\r\n" ending the file's
    // part, then the closing delimiter; each element is one chunk on the wire.
    EXPECT_EQ(received.chunks, (std::vector<std::size_t>{upload.size(), header.size(), 4096, 4096,
                                                         1808, 2, closing.size()}));
    // The zero-length chunk that ends a chunked body.
    EXPECT_TRUE(received.raw.ends_with("\r\n0\r\n\r\n"));

    // Percents truncate: 4096 / 10000 is 40.96% giving 40, 8192 / 10000 is 81.92% giving 81; a 0
    // comes before any piece, then the share sent after each of the three pieces.
    EXPECT_EQ(
        listener.calls(),
        (std::vector<std::string>{"next()", "progress(IMG_0001.jpg,0)", "progress(IMG_0001.jpg,40)",
                                  "progress(IMG_0001.jpg,81)", "progress(IMG_0001.jpg,100)",
                                  "next(" + path + ")", "finished(0,)"}));
    // The finished file has been taken off the listener's queue.
    EXPECT_TRUE(listener.queue().empty());
}

TEST_F(CUploadRequestTest, AFileOfManyReadAheadBlocksArrivesPieceByPiece) {
    // Each block is sent from the read-ahead buffer before the next is read into it.
    const std::size_t size = 3 * CUploadRequest::readAheadSize + 2 * 4096 + 123;
    const std::string path = MakeFile("VID_0001.mp4", size);
    LoopbackHttpServer server;
    RecordingListener listener({path});

    const auto received = Upload(server, listener);

    ASSERT_TRUE(received.complete);
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), {});
    const std::string header = FileHeader("VID_0001.mp4", "video/mp4");
    EXPECT_TRUE(received.body == UploadPart() + header + content + "\r\n" + closing)
        << "the body differs from the file's bytes";
    std::vector<std::size_t> chunks{UploadPart().size(), header.size()};
    // This list holds only if readAheadSize is a multiple of 4096: the full pieces then cover 3 *
    // readAheadSize + 8192 bytes, and the only short piece is the last 123.
    chunks.insert(chunks.end(), size / 4096, 4096);
    chunks.insert(chunks.end(), {123, 2, closing.size()});
    EXPECT_EQ(received.chunks, chunks);
    // One percent per piece plus the initial 0: size / 4096 full pieces and the 123-byte one, plus
    // one.
    EXPECT_EQ(listener.percents().size(), size / 4096 + 2);
    EXPECT_EQ(listener.calls().back(), "finished(0,)");
}

TEST_F(CUploadRequestTest, SizesAroundPieceAndBlockEdgesArriveChunkForChunk) {
    constexpr std::size_t block = CUploadRequest::readAheadSize;
    // Sizes one below, at and one above a piece and a read-ahead block, plus whole multiples of
    // both, where an off-by-one in refilling the buffer would show.
    const std::size_t sizes[] = {1,         4095,
                                 4096,      4097,
                                 block - 1, block,
                                 block + 1, 2 * block - 4096,
                                 2 * block, 2 * block + 4095};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = MakeFile("edge_" + std::to_string(size) + ".mp4", size);
        LoopbackHttpServer server;
        RecordingListener listener({path});

        const auto received = Upload(server, listener);

        ASSERT_TRUE(received.complete);
        std::ifstream file(path, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), {});
        const std::string header = FileHeader("edge_" + std::to_string(size) + ".mp4", "video/mp4");
        EXPECT_TRUE(received.body == UploadPart() + header + content + "\r\n" + closing)
            << "the body differs from the file's bytes";
        std::vector<std::size_t> chunks{UploadPart().size(), header.size()};
        chunks.insert(chunks.end(), size / 4096, 4096);
        // A remainder adds one short piece; a size that divides evenly, such as 4096 or block, has
        // none.
        if (size % 4096 != 0)
            chunks.push_back(size % 4096);
        chunks.insert(chunks.end(), {2, closing.size()});
        EXPECT_EQ(received.chunks, chunks);
        // For 4097: (4097 + 4095) / 4096 = 2 pieces, so three percents, 0 and one after each
        // piece.
        EXPECT_EQ(listener.percents().size(), (size + 4095) / 4096 + 1);
        EXPECT_EQ(listener.percents().back(), 100);
    }
}

TEST_F(CUploadRequestTest, AConnectionLostInTheMiddleOfTheFileEndsTheUpload) {
    // Sparse, and far larger than all the socket buffers between the two ends can hold.
    const fs::path big = folder.path() / "big.mp4";
    std::ofstream(big).put('x');
    // One byte written, then resize_file extends the file to 64 MiB without writing the zeros.
    fs::resize_file(big, 64 << 20);
    // The server closes after 64 KiB and takes only a 4096-byte receive buffer, so the break falls
    // inside the file's bytes rather than after all of them sit in kernel buffers.
    LoopbackHttpServer server({.closeAfterBytes = 64 * 1024, .receiveBufferSize = 4096});
    RecordingListener listener({big.string()});
    const auto request = MakeRequest(server);

    ASSERT_TRUE(request->Start(&listener));
    ASSERT_TRUE(listener.waitForFinish());
    request->Cancel();

    // A lost connection is reported as -1 with no text, and the file is not taken off the queue.
    EXPECT_EQ(request->Result(), http::ErrorConnectionAborted);
    // It ended while the file was being sent, not after every piece had been handed on.
    ASSERT_FALSE(listener.percents().empty());
    EXPECT_LT(listener.percents().back(), 100);
    EXPECT_EQ(listener.calls().back(), "finished(-1,)");
    // The file stays queued for another try.
    EXPECT_EQ(listener.queue(), std::deque<std::string>{big.string()});
}

// The service refuses a file it will not take to its end: it answers, then closes while the file
// is still being sent. The refusal is the outcome, not a lost connection to try again at once.
TEST_F(CUploadRequestTest, ARefusalAnsweredBeforeTheServiceClosedIsReported) {
    const fs::path big = folder.path() / "big.mp4";
    std::ofstream(big).put('x');
    fs::resize_file(big, 64 << 20);
    const struct {
        std::string answer;
        std::string finished;
    } cases[] = {
        {"statusCode=1\r\nerrorText=The file is too large.\r\n",
         "finished(1,The file is too large.)"},
        // Whatever it says, a service that did not take the whole file has not published it.
        {"statusCode=0\r\n", "finished(-1,)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.answer);
        // The server answers first and closes after 256 KiB, while the request is still writing
        // the 64 MiB file.
        LoopbackHttpServer server({.body = test.answer,
                                   .closeAfterBytes = 256 * 1024,
                                   .answerBeforeClose = true,
                                   .receiveBufferSize = 4096});
        RecordingListener listener({big.string()});
        const auto request = MakeRequest(server);

        ASSERT_TRUE(request->Start(&listener));
        ASSERT_TRUE(listener.waitForFinish());
        request->Cancel();

        // In the first case the service's status 1 and its text reach the listener; in the second,
        // statusCode=0 becomes -1 because the file was not received whole.
        EXPECT_EQ(listener.calls().back(), test.finished);
        EXPECT_EQ(listener.queue(), std::deque<std::string>{big.string()}) << "still queued";
    }
}

TEST_F(CUploadRequestTest, NamesAndTypesTheFileByItsName) {
    struct Case {
        std::string name;     // under the temporary folder
        std::string sentName; // after the last separator
        std::string type;
    };
    // Type comes from the text after the last dot: jpg gives image/jpeg, anything else "video/"
    // plus the extension as written, case kept, so PHOTO.JPG gives video/JPG; a name without a dot
    // uses the whole name.
    const Case cases[] = {
        {"IMG_0001.jpg", "IMG_0001.jpg", "image/jpeg"},
        {"clip.3gp", "clip.3gp", "video/3gp"},
        {"movie.mp4", "movie.mp4", "video/mp4"},
        {"PHOTO.JPG", "PHOTO.JPG", "video/JPG"},
        {"README", "README", "video/README"},
        {"archive.tar.avi", "archive.tar.avi", "video/avi"},
        // A backslash is an ordinary character in a Linux file name, not a separator.
        {"old\\name.avi", "old\\name.avi", "video/avi"},
    };
    // Files go two folders deep, one with a space in its name, so the sent name must be cut after
    // the last separator.
    fs::create_directories(folder.path() / "Storage Card" / "DCIM");
    for (const Case& test : cases) {
        const std::string path =
            MakeFile((fs::path("Storage Card") / "DCIM" / test.name).string(), 3);
        LoopbackHttpServer server;
        RecordingListener listener({path});
        const auto received = Upload(server, listener);
        // MakeFile's counting bytes make a 3-byte file "\0\1\2", spelled out here with its length
        // because of the embedded zero.
        EXPECT_EQ(received.body, UploadPart() + FileHeader(test.sentName, test.type) +
                                     std::string("\0\1\2", 3) + "\r\n" + closing)
            << test.name;
    }
}

// A file name goes into the "pics" part's header and the "skipinfo" part's line: a quote or a
// line break in it must not end either early. Those and the other control characters are
// percent-encoded; every other byte goes out as it is.
TEST_F(CUploadRequestTest, FileNamesCannotBreakTheParts) {
    struct Case {
        const char* what;
        std::string name; // as on disk
        std::string sentName;
        std::string type;
    };
    // The extension is encoded like the name, so its line break appears escaped in the
    // Content-Type as well; bytes from 0x80 up pass unchanged whether or not they form valid
    // UTF-8, and a percent sign already in the name is not escaped.
    const Case cases[] = {
        {"a plain name", "IMG_0001.jpg", "IMG_0001.jpg", "image/jpeg"},
        {"a quote", "say \"cheese\".jpg", "say %22cheese%22.jpg", "image/jpeg"},
        {"a header injected through the name",
         "x\"; name=\"upload\"\r\nX-Injected: yes\r\n\r\n.jpg",
         "x%22; name=%22upload%22%0D%0AX-Injected: yes%0D%0A%0D%0A.jpg", "image/jpeg"},
        {"a line feed", "line\nbreak.mp4", "line%0Abreak.mp4", "video/mp4"},
        {"a header injected through the extension", "clip.mp4\r\nX-Injected: yes",
         "clip.mp4%0D%0AX-Injected: yes", "video/mp4%0D%0AX-Injected: yes"},
        {"a backslash", "<\\script>.jpg", "<\\script>.jpg", "image/jpeg"},
        {"other control characters", "bell\x07\t\x1b[0m\x7f.jpg", "bell%07%09%1B[0m%7F.jpg",
         "image/jpeg"},
        {"invalid UTF-8", "caf\xe9 \xff\xfe.jpg", "caf\xe9 \xff\xfe.jpg", "image/jpeg"},
        {"valid UTF-8", "Fotoğraf.jpg", "Fotoğraf.jpg", "image/jpeg"},
        {"a percent sign", "100%22.jpg", "100%22.jpg", "image/jpeg"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string path = MakeFile(test.name, 3);
        LoopbackHttpServer server;
        RecordingListener listener({path});
        const auto request = MakeRequest(server);
        // A skip after the one piece makes the "skipinfo" part follow, naming the file too.
        listener.onProgress = [&request](std::int32_t) { request->SkipCurrentFile(); };
        ASSERT_TRUE(request->Start(&listener));
        ASSERT_TRUE(listener.waitForFinish());
        request->Cancel();

        // One request per case; at(0) throws if the server saw none.
        const auto received = server.requests().at(0);
        EXPECT_EQ(received.body, UploadPart() + FileHeader(test.sentName, test.type) +
                                     std::string("\0\1\2", 3) + "\r\n" + SkipPart(test.sentName) +
                                     closing);
        // The listener is told the name as it is, for its own display.
        EXPECT_EQ(listener.calls().at(1), "progress(" + test.name + ",0)");
    }
}

// A FIFO would block the open until some writer came, and a folder cannot be read: both are
// skipped like a file that cannot be opened.
TEST_F(CUploadRequestTest, AFifoOrAFolderIsSkippedWithoutBlocking) {
    const fs::path fifo = folder.path() / "pipe.jpg";
    // The name ends in .jpg, so the expected type below is image/jpeg.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path directory = folder.path() / "folder.mp4";
    fs::create_directory(directory);

    for (const fs::path& path : {fifo, directory}) {
        SCOPED_TRACE(path.filename().string());
        LoopbackHttpServer server;
        RecordingListener listener({path.string()});
        const auto request = MakeRequest(server);
        ASSERT_TRUE(request->Start(&listener));
        const bool finished = listener.waitForFinish();
        EXPECT_TRUE(finished);
        if (!finished) {
            // Frees a worker stuck in the open, so that the test can end.
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        // Cancel runs on its own thread with a 5-second bound, so a worker still stuck in the open
        // shows as a failed expectation rather than a hung test.
        auto cancelled = std::async(std::launch::async, [&request] { request->Cancel(); });
        EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        cancelled.wait();

        const std::string name = path.filename().string();
        const std::string type = name.ends_with(".jpg") ? "image/jpeg" : "video/mp4";
        // The header for the entry goes out with none of its bytes, followed by the skipinfo part
        // naming it.
        EXPECT_EQ(server.requests().at(0).body,
                  UploadPart() + FileHeader(name, type) + SkipPart(name) + closing);
        EXPECT_TRUE(listener.percents().empty());
        // The service's statusCode=0 does not make it published.
        const std::vector<std::string> calls = listener.calls();
        // next(), notsent with the reason, and finished: three calls.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1], "notsent(" + path.string() + ",not a regular file)");
    }
}

TEST_F(CUploadRequestTest, SendsAnEmptyFileAsWhole) {
    const std::string path = MakeFile("empty.jpg", 0);
    LoopbackHttpServer server;
    RecordingListener listener({path});

    const auto received = Upload(server, listener);

    const std::string header = FileHeader("empty.jpg", "image/jpeg");
    // No bytes between header and "\r\n", and no zero entry in the chunk list, which matters
    // because a zero-length chunk marks the end of a chunked body.
    EXPECT_EQ(received.body, UploadPart() + header + "\r\n" + closing);
    EXPECT_EQ(received.chunks,
              (std::vector<std::size_t>{UploadPart().size(), header.size(), 2, closing.size()}));
    // Only the initial 0: with no piece to send, no later progress call comes, not even 100.
    EXPECT_EQ(listener.percents(), std::vector<std::int32_t>{0});
    EXPECT_EQ(listener.calls().back(), "finished(0,)");
}

TEST_F(CUploadRequestTest, ASkipEndsTheFileAfterThePieceInHand) {
    const std::string path = MakeFile("IMG_0002.jpg", 10'000);
    // Line ends in the answer are bare "\n"; the "\r\n" tests show both forms are read.
    LoopbackHttpServer server({.body = "statusCode=0\nerrorText=skipped\n"});
    RecordingListener listener({path});
    const auto request = MakeRequest(server);
    // 40 is reported after the first 4096-byte piece, so the skip stops the file before the second
    // piece.
    listener.onProgress = [&request](std::int32_t percent) {
        if (percent == 40) {
            EXPECT_TRUE(request->SkipCurrentFile());
        }
    };
    ASSERT_TRUE(request->Start(&listener));
    ASSERT_TRUE(listener.waitForFinish());
    request->Cancel();

    const auto received = server.requests().at(0);
    const std::string header = FileHeader("IMG_0002.jpg", "image/jpeg");
    const std::string skip = SkipPart("IMG_0002.jpg");
    std::ifstream file(path, std::ios::binary);
    std::string firstPiece(4096, '\0');
    file.read(firstPiece.data(), 4096);
    // The body holds only the first piece, then its "\r\n" and the skipinfo part.
    EXPECT_EQ(received.body, UploadPart() + header + firstPiece + "\r\n" + skip + closing);
    EXPECT_EQ(received.chunks, (std::vector<std::size_t>{UploadPart().size(), header.size(), 4096,
                                                         2, skip.size(), closing.size()}));
    EXPECT_EQ(listener.percents(), (std::vector<std::int32_t>{0, 40}));
    // The answer is still read and reported, and the file the owner skipped counts as done.
    const std::vector<std::string> calls = listener.calls();
    EXPECT_EQ(calls.back(), "finished(0,skipped)");
    EXPECT_EQ(calls.at(calls.size() - 2), "next(" + path + ")");
}

TEST_F(CUploadRequestTest, AnUnreadableFileLeavesThePartEmptyAndSaysSo) {
    // The path is never created, so the open fails with ENOENT, and notsent carries strerror's
    // text for it.
    const std::string path = (folder.path() / "gone.jpg").string();
    LoopbackHttpServer server;
    RecordingListener listener({path});

    const auto received = Upload(server, listener);

    EXPECT_EQ(received.body,
              UploadPart() + FileHeader("gone.jpg", "image/jpeg") + SkipPart("gone.jpg") + closing);
    EXPECT_TRUE(listener.percents().empty());
    // Not published, although the service said statusCode=0: the owner keeps it.
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{
                                    "next()", "notsent(" + path + "," + std::strerror(ENOENT) + ")",
                                    "finished(0,)"}));
}

TEST_F(CUploadRequestTest, SizesAndProgressHoldPastFourGibibytes) {
    // A sparse file 10 bytes longer than 4 GiB: in 32 bits its size would read as 10. The
    // skip after the first piece keeps the test from sending it all.
    const fs::path path = folder.path() / "long.mp4";
    std::ofstream(path).put('x');
    // 2^32 + 10 = 4294967306 bytes, sparse like the other large files.
    fs::resize_file(path, (std::uint64_t{1} << 32) + 10);
    LoopbackHttpServer server;
    RecordingListener listener({path.string()});
    const auto request = MakeRequest(server);
    // The lambda keeps its own counter and skips on the second call, which follows the first
    // piece.
    listener.onProgress = [&request, calls = 0](std::int32_t) mutable {
        if (++calls == 2)
            request->SkipCurrentFile();
    };
    ASSERT_TRUE(request->Start(&listener));
    ASSERT_TRUE(listener.waitForFinish());
    request->Cancel();

    const auto received = server.requests().at(0);
    // Upload part, header and the first piece at least.
    ASSERT_GE(received.chunks.size(), 3u);
    EXPECT_EQ(received.chunks[2], 4096u);
    // 4096 * 100 / 4294967306 is below 0.0001, so both percents are 0; a size read as 10 would
    // give far more than 100.
    EXPECT_EQ(listener.percents(), (std::vector<std::int32_t>{0, 0}));
    EXPECT_NE(received.body.find(SkipPart("long.mp4")), std::string::npos);
}

TEST_F(CUploadRequestTest, ReadsThePrivacySettingWhenItSends) {
    // Private is what a new hive holds; the other tests see it.
    SettingsStore(hive).setPrivacy(Public);
    const std::string path = MakeFile("p.jpg", 1);
    LoopbackHttpServer server;
    RecordingListener listener({path});

    const auto received = Upload(server, listener);

    // Only the upload part is compared, hence starts_with.
    EXPECT_TRUE(received.body.starts_with(UploadPart("public")));
}

TEST_F(CUploadRequestTest, SendsNothingWhenNoFileIsHandedOut) {
    LoopbackHttpServer server;
    RecordingListener listener;

    // The result is ignored; Upload's default Request keeps at(0) from throwing when nothing
    // arrived.
    Upload(server, listener);

    // Either no request was recorded, or one with no bytes.
    EXPECT_TRUE(server.requests().empty() || server.requests().at(0).raw.empty());
    // With nothing handed out, finished reports -1 and no text.
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"next()", "finished(-1,)"}));
}

TEST_F(CUploadRequestTest, ReportsWhatTheServiceAnswered) {
    struct Case {
        const char* name;
        unsigned httpStatus;
        std::string body;
        std::size_t bodyPieceSize;
        std::string finished;
        bool takenOff;
    };
    // Only HTTP 200 with statusCode=0 takes the file off; HTTP 500, a missing or non-numeric
    // status, trailing junk and status -1 all report -1 and keep it, and -1 drops errorText.
    const Case cases[] = {
        {"published", 200, "statusCode=0\r\n", 0, "finished(0,)", true},
        {"an answer trickling in", 200, "statusCode=0\r\nerrorText=ok\r\n", 3, "finished(0,ok)",
         true},
        {"refused with a reason", 200, "statusCode=5\nerrorText=Too large\n", 0,
         "finished(5,Too large)", false},
        {"a reason without a status", 200, "errorText=Too large\n", 0, "finished(-1,)", false},
        {"status -1 carries no reason", 200, "statusCode=-1\nerrorText=x\n", 0, "finished(-1,)",
         false},
        {"HTTP 500", 500, "statusCode=0\n", 0, "finished(-1,)", false},
        // Not a number is no status: the file stays queued rather than counting as published.
        {"a status that is not a number", 200, "statusCode=abc\nerrorText=x\n", 0, "finished(-1,)",
         false},
        {"a status with trailing junk", 200, "statusCode=0x2\n", 0, "finished(-1,)", false},
    };
    for (const Case& test : cases) {
        const std::string path = MakeFile("a.jpg", 5);
        // With bodyPieceSize 3 and 20 ms pauses, the answer arrives three bytes at a time, so it
        // must be gathered before it is parsed.
        LoopbackHttpServer server(
            {.status = test.httpStatus,
             .body = test.body,
             .bodyPieceSize = test.bodyPieceSize,
             .piecePause = std::chrono::milliseconds(test.bodyPieceSize ? 20 : 0)});
        RecordingListener listener({path});
        Upload(server, listener);
        EXPECT_EQ(listener.calls().back(), test.finished) << test.name;
        EXPECT_EQ(listener.queue().empty(), test.takenOff) << test.name;
        // No case carries status 2, so the account handler is never called.
        EXPECT_TRUE(Rejected().empty()) << test.name;
    }
}

// Keys the Parts' answers do not have: a service that knows them says whether trying the
// picture again can help. The listener hears the same status as ever.
TEST_F(CUploadRequestTest, KeepsWhatTheServiceSaidOfTryingAgain) {
    struct Case {
        const char* name;
        std::string body;
        bool retryNo;
        std::optional<std::chrono::seconds> retryAfter;
        std::string finished;
    };
    // Only retry=no sets RetryNo; retryAfter holds whole seconds capped at 3600, so 999999 gives
    // 3600, and a value that is not a number leaves it unset.
    const Case cases[] = {
        {"neither", "statusCode=5\r\nerrorText=No.\r\n", false, std::nullopt, "finished(5,No.)"},
        {"for good", "statusCode=5\r\nerrorText=Too large\r\nretry=no\r\n", true, std::nullopt,
         "finished(5,Too large)"},
        {"later", "statusCode=7\r\nerrorText=Disk full\r\nretryAfter=90\r\n", false,
         std::chrono::seconds(90), "finished(7,Disk full)"},
        {"a wait beyond an hour", "statusCode=7\r\nretryAfter=999999\r\n", false,
         std::chrono::seconds(3600), "finished(7,)"},
        {"a wait that is no number", "statusCode=7\r\nretryAfter=soon\r\n", false, std::nullopt,
         "finished(7,)"},
        {"retry other than no", "statusCode=5\r\nretry=yes\r\n", false, std::nullopt,
         "finished(5,)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = MakeFile("a.jpg", 5);
        LoopbackHttpServer server({.body = test.body});
        RecordingListener listener({path});
        const auto request = MakeRequest(server);
        ASSERT_TRUE(request->Start(&listener));
        ASSERT_TRUE(listener.waitForFinish());
        request->Cancel();
        EXPECT_EQ(listener.calls().back(), test.finished);
        EXPECT_EQ(request->RetryNo(), test.retryNo);
        EXPECT_EQ(request->RetryAfter(), test.retryAfter);
    }
}

TEST_F(CUploadRequestTest, ARejectedAccountIsWipedInOneGoAndHandedOn) {
    StoreAccount();
    const std::string path = MakeFile("a.jpg", 5);
    LoopbackHttpServer server({.body = "statusCode=2\nerrorText=Account closed\n"});
    RecordingListener listener({path});

    Upload(server, listener);

    // Status 2 is reported like other refusals and the file stays queued; the handler gets the
    // text with wiped true.
    EXPECT_EQ(listener.calls().back(), "finished(2,Account closed)");
    EXPECT_EQ(listener.queue().size(), 1u);
    EXPECT_EQ(Rejected(),
              (std::vector<std::pair<std::u16string, bool>>{{u"Account closed", true}}));
    // All four account values are gone.
    EXPECT_TRUE(StoredAccountValues().empty());
    SettingsStore after(hive);
    // The operating mode and metered setting StoreAccount wrote survive the wipe.
    EXPECT_EQ(after.getOperatingMode(), AskMe);
    EXPECT_FALSE(after.getPublishOverMetered());
}

// Another writer holding the hive when the service refuses the account: the wipe waits it out,
// a short wait at a time, and the handler hears whether the wipe landed.
TEST_F(CUploadRequestTest, ARejectedAccountIsWipedOnceTheHiveIsFree) {
    StoreAccount();
    LoopbackHttpServer server({.body = "statusCode=2\nerrorText=Account closed\n"});
    RecordingListener listener({MakeFile("a.jpg", 5)});
    HiveHolder holder;
    // The hive is locked once progress reaches 100, before the answer is read, so the wipe meets a
    // busy hive.
    HoldHiveOnceSent(listener, holder);
    const auto request = MakeRequest(server);
    ASSERT_TRUE(request->Start(&listener));
    ASSERT_TRUE(listener.waitForFinish());

    // Longer than several attempts: the wipe is still trying, not given up.
    EXPECT_FALSE(WaitForRejection(std::chrono::seconds(1)));
    holder.release();
    // Once the hive is free, the wipe lands within 10 s and the handler is called once, with true.
    ASSERT_TRUE(WaitForRejection(std::chrono::seconds(10)));
    request->Cancel();
    EXPECT_EQ(Rejected(),
              (std::vector<std::pair<std::u16string, bool>>{{u"Account closed", true}}));
    EXPECT_TRUE(StoredAccountValues().empty());
}

TEST_F(CUploadRequestTest, AHiveBusyBeyondTheBoundIsReportedAsNotWiped) {
    StoreAccount();
    LoopbackHttpServer server({.body = "statusCode=2\nerrorText=Account closed\n"});
    RecordingListener listener({MakeFile("a.jpg", 5)});
    HiveHolder holder;
    HoldHiveOnceSent(listener, holder);
    RequestOptions options = Options();
    // A 300 ms bound, while the holder keeps the hive far longer.
    options.accountWipeBound = std::chrono::milliseconds(300);
    CUploadRequest request(u"127.0.0.1", server.port(), u"", options);
    ASSERT_TRUE(request.SetCredentials("anna", "pw", "T7"));
    ASSERT_TRUE(request.Start(&listener));

    const bool told = WaitForRejection(std::chrono::seconds(5));
    // Freed before the assertion, so the hive is released whatever the wait returned.
    holder.release();
    ASSERT_TRUE(told);
    request.Cancel();
    EXPECT_EQ(Rejected(),
              (std::vector<std::pair<std::u16string, bool>>{{u"Account closed", false}}));
    // All four values stay, matching the handler's false.
    EXPECT_EQ(StoredAccountValues().size(), 4u);
}

TEST_F(CUploadRequestTest, CancelEndsAWipeThatWaitsForTheHive) {
    StoreAccount();
    LoopbackHttpServer server({.body = "statusCode=2\nerrorText=Account closed\n"});
    RecordingListener listener({MakeFile("a.jpg", 5)});
    HiveHolder holder;
    HoldHiveOnceSent(listener, holder);
    const auto request = MakeRequest(server);
    ASSERT_TRUE(request->Start(&listener));
    ASSERT_TRUE(listener.waitForFinish());

    // Cancel, while the wipe waits on the locked hive, has to return within 3 s.
    auto cancelled = std::async(std::launch::async, [&request] { request->Cancel(); });
    EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    cancelled.wait();
    // Released only after Cancel returned, so the wipe never saw a free hive.
    holder.release();
    // A cancelled wipe neither calls the handler nor removes any value.
    EXPECT_TRUE(Rejected().empty());
    EXPECT_EQ(StoredAccountValues().size(), 4u);
}

TEST_F(CUploadRequestTest, StartsOnlyWithAListenerAndFullCredentials) {
    // The server never answers, so the request stays running through the checks below.
    LoopbackHttpServer server({.answer = false});
    RecordingListener listener({MakeFile("a.jpg", 5)});
    CUploadRequest request(u"127.0.0.1", server.port(), u"", Options());

    EXPECT_FALSE(request.Start(&listener)); // no credentials yet
    EXPECT_FALSE(request.SkipCurrentFile());
    // SetCredentials accepts an empty terminal id, but Start refuses it.
    ASSERT_TRUE(request.SetCredentials("anna", "pw", ""));
    EXPECT_FALSE(request.Start(&listener));
    ASSERT_TRUE(request.SetCredentials("anna", "pw", "T7"));
    // A null listener is refused even with full credentials.
    EXPECT_FALSE(request.Start(nullptr));

    ASSERT_TRUE(request.Start(&listener));
    // A second Start, or new credentials, is refused while the request runs.
    EXPECT_FALSE(request.Start(&listener));
    EXPECT_FALSE(request.SetCredentials("bert", "x", "T8"));
    // SkipCurrentFile succeeds only once started; before Start it returned false.
    EXPECT_TRUE(request.SkipCurrentFile());
    ASSERT_TRUE(server.waitForRequests(1));
    // The body carries the credentials set before Start, not the refused ones.
    EXPECT_NE(server.requests().at(0).body.find("account=anna\r\n"), std::string::npos);

    request.Cancel();
    // After Cancel, credentials can be set again.
    EXPECT_TRUE(request.SetCredentials("bert", "x", "T8"));
    const auto calls = listener.calls();
    ASSERT_FALSE(calls.empty());
    // Cancelled before any answer, the listener gets no finished call.
    EXPECT_EQ(calls.back().rfind("finished", 0), std::string::npos);
}

// Cancelling, or destroying, a request returns promptly whatever step its worker is blocked
// in, and the listener hears nothing more.
TEST_F(CUploadRequestTest, CancelReturnsFromEveryBlockingStep) {
    enum class Step { Lookup, Write, Read };
    struct Case {
        const char* name;
        Step step;
        bool destroy;
    };
    const Case cases[] = {
        {"a lookup that never ends", Step::Lookup, false},
        {"a write the server does not read", Step::Write, false},
        {"a write the server does not read, destroyed", Step::Write, true},
        {"an answer that never comes", Step::Read, false},
        {"an answer that never comes, destroyed", Step::Read, true},
    };
    // Large enough to fill every socket buffer between the two ends.
    const fs::path big = folder.path() / "big.mp4";
    std::ofstream(big).put('x');
    fs::resize_file(big, 64 << 20);

    for (const Case& test : cases) {
        // Only in the Write case does the server not read, so once buffers fill the request blocks
        // in a write; in Read the small file is taken whole but no answer comes.
        LoopbackHttpServer server(
            {.readRequest = test.step != Step::Write, .answer = false, .receiveBufferSize = 4096});
        // The lookup blocks until the test ends it, after the request is gone.
        auto lookupStarted = std::make_shared<std::promise<void>>();
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        RequestOptions options = Options();
        // The resolver owns shared copies of the promise and future, so it can stay blocked after
        // the request is gone and end once the test releases it.
        options.connection.resolver = [lookupStarted, released](const std::string&) {
            lookupStarted->set_value();
            released.wait();
            return std::vector<std::string>{};
        };
        // The Lookup case uses a host name, which reaches the resolver; the others connect to
        // 127.0.0.1.
        const std::u16string host = test.step == Step::Lookup ? u"photos.example" : u"127.0.0.1";
        auto request = std::make_unique<CUploadRequest>(host, server.port(), u"", options);
        ASSERT_TRUE(request->SetCredentials("anna", "pw", "T7"));
        RecordingListener listener(
            {test.step == Step::Read ? MakeFile("small.jpg", 10) : big.string()});
        ASSERT_TRUE(request->Start(&listener)) << test.name;

        switch (test.step) {
        case Step::Lookup:
            ASSERT_EQ(lookupStarted->get_future().wait_for(std::chrono::seconds(5)),
                      std::future_status::ready);
            break;
        case Step::Write:
            ASSERT_TRUE(server.waitForConnections(1)) << test.name;
            break;
        case Step::Read:
            ASSERT_TRUE(server.waitForRequests(1)) << test.name;
            break;
        }

        // The stop runs on its own thread with a 5-second bound, by Cancel or by destroying the
        // request.
        auto stopped = std::async(std::launch::async, [&] {
            if (test.destroy)
                request.reset();
            else
                request->Cancel();
        });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << test.name;
        stopped.wait();
        // Set only after the stop returned, so the stop could not have relied on the lookup
        // ending; it frees the resolver call left blocked.
        release->set_value();
        // After a cancel or destruction, no call to the listener is a finished call.
        for (const std::string& call : listener.calls())
            EXPECT_EQ(call.rfind("finished", 0), std::string::npos) << test.name;
    }
}

} // namespace
