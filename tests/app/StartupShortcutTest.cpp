/*
 * Tests UpdateStartupShortcut, which writes or removes the program's desktop-entry file in an
 * autostart folder, by reading the result back with the small text helpers defined here. The cases
 * cover the entry's keys, quoting and escaping of the program path, refused paths, removal,
 * creation of private folders, the folder chosen from XDG_CONFIG_HOME and HOME, length limits and
 * a simulated full disk. Every test works under a TemporaryEnvironment root. The options helper
 * points the autostart folder at root/config/autostart unless a test overrides it.
 */
#include "StartupShortcut.h"

#include "TemporaryEnvironment.h"

#include <QFile>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A missing file yields an empty string, because the failed
// stream makes both iterators meet at once.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& content) {
    // Writes through a temporary stream that is closed at the end of the statement, so the content
    // is on disk before the next line reads it.
    std::ofstream(file, std::ios::binary) << content;
}

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t utf8Length(const std::string& text) {
    std::size_t count = 0;
    // A byte of the form 10xxxxxx continues a sequence, and every other byte starts a character.
    // For example, the two bytes c3 bc count as 1, since bc & 0xC0 is 0x80.
    for (const char byte : text)
        count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Splits on line breaks without keeping them. A last line without a break is kept, and a
        // final break adds no empty line, so "a\nb\n" gives a and b.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

// The value of a key of the entry's only group; empty when missing.
std::string entryValue(const std::string& entry, const std::string& key) {
    for (const std::string& line : lines(entry)) {
        // The first line starting with key= wins, and group headers are not tracked. A present but
        // empty value is also returned as empty.
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    }
    return {};
}

std::vector<std::string> folderContents(const fs::path& folder) {
    std::vector<std::string> names;
    // The iteration order is unspecified, so results are only compared where a single name is
    // expected.
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    return names;
}

// Writes to regular files beyond a few bytes fail with EFBIG while it lives, as they would on
// a full disk; this works for root too, whom permissions do not stop.
class FileSizeLimit final {
public:
    // Only the soft limit is lowered, so the saved limits can be put back. Ignoring SIGXFSZ makes
    // an oversized write return an error instead of ending the test process.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // The limit is restored before the old handler, so no write can exceed it once SIGXFSZ may
    // again be fatal.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }
    // A copy would restore the limit and handler a second time, so copying is forbidden.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
};

class StartupShortcutTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    // The environment's path as local 8-bit bytes, the form std::filesystem uses on this platform.
    fs::path root() const { return fs::path(QFile::encodeName(environment.path()).toStdString()); }
    fs::path autostart() const { return root() / "config" / "autostart"; }
    fs::path entry() const { return autostart() / "Lumivista.desktop"; }

    StartupShortcutOptions options(const std::string& program = "/opt/lumivista/bin/lumivista") {
        StartupShortcutOptions result;
        result.programPath = program;
        result.autostartFolder = autostart();
        return result;
    }

    TemporaryEnvironment environment;
};

TEST_F(StartupShortcutTest, WritesAnEntryThatStartsTheProgramMinimised) {
    EXPECT_TRUE(UpdateStartupShortcut(true, options("/usr/local/bin/lumivista")));

    const std::string content = readFile(entry());
    EXPECT_EQ(lines(content).front(), "[Desktop Entry]");
    EXPECT_EQ(entryValue(content, "Type"), "Application");
    EXPECT_EQ(entryValue(content, "Name"), "Lumivista");
    // Exec holds the quoted program followed by -startup, and TryExec holds the bare path.
    EXPECT_EQ(entryValue(content, "Exec"), R"("/usr/local/bin/lumivista" -startup)");
    EXPECT_EQ(entryValue(content, "TryExec"), "/usr/local/bin/lumivista");
    // Only the entry itself is in the folder afterwards, with no other file beside it.
    EXPECT_EQ(folderContents(autostart()), std::vector<std::string>{"Lumivista.desktop"});
}

TEST_F(StartupShortcutTest, QuotesAndEscapesTheProgramPath) {
    // Inside the quotes '"', '`', '$' and '\' take a backslash; the value as a whole then has
    // its backslashes doubled, and field codes make a literal '%' twice.
    struct Case {
        std::string program;
        std::string exec;
        std::string tryExec;
    };
    // For example, a backslash in the path becomes two inside the quotes and four once the value
    // is escaped, while the unquoted TryExec only has it doubled. A quote mark, a dollar sign or a
    // backtick gets one backslash inside the quotes, which then becomes two. An apostrophe and
    // shell characters such as ; & | pass unchanged.
    const Case cases[] = {
        {"/opt/Lumi Vista/bin/lumivista", R"("/opt/Lumi Vista/bin/lumivista" -startup)",
         "/opt/Lumi Vista/bin/lumivista"},
        {R"(/opt/say "cheese"/lumivista)", R"("/opt/say \\"cheese\\"/lumivista" -startup)",
         R"(/opt/say "cheese"/lumivista)"},
        {"/opt/it's/lumivista", R"("/opt/it's/lumivista" -startup)", "/opt/it's/lumivista"},
        {R"(/opt/back\slash/lumivista)", R"("/opt/back\\\\slash/lumivista" -startup)",
         R"(/opt/back\\slash/lumivista)"},
        {"/opt/$HOME/lumivista", R"("/opt/\\$HOME/lumivista" -startup)", "/opt/$HOME/lumivista"},
        {"/opt/`id`/lumivista", R"("/opt/\\`id\\`/lumivista" -startup)", "/opt/`id`/lumivista"},
        {"/opt/100%/%f/lumivista", R"("/opt/100%%/%%f/lumivista" -startup)",
         "/opt/100%/%f/lumivista"},
        {"/opt/Fotos \xc3\xbc ~ ; & | < > * ? # ( )/lumivista",
         "\"/opt/Fotos \xc3\xbc ~ ; & | < > * ? # ( )/lumivista\" -startup",
         "/opt/Fotos \xc3\xbc ~ ; & | < > * ? # ( )/lumivista"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.program);
        EXPECT_TRUE(UpdateStartupShortcut(true, options(test.program)));
        const std::string content = readFile(entry());
        EXPECT_EQ(entryValue(content, "Exec"), test.exec);
        EXPECT_EQ(entryValue(content, "TryExec"), test.tryExec);
    }
}

TEST_F(StartupShortcutTest, RefusesProgramPathsAnEntryCannotHoldAndKeepsTheEarlierEntry) {
    // A valid entry is written first, to show that each refused call leaves it byte for byte.
    ASSERT_TRUE(UpdateStartupShortcut(true, options()));
    const std::string earlier = readFile(entry());

    const std::string refused[] = {
        "lumivista",                // not absolute: TryExec would search PATH
        "",                         // no program at all
        "/opt/new\nline/lumivista", // a line break would end the key
        "/opt/tab\t/lumivista",     //
        "/opt/\x7f/lumivista",      //
        "/opt/\xc2\x85/lumivista",  // C1 control NEL
        "/opt/\xff\xfe/lumivista",  // not UTF-8, which every entry must be
        "/opt/\xc3/lumivista",      // a cut sequence
    };
    for (const std::string& program : refused) {
        SCOPED_TRACE(testing::PrintToString(program));
        EXPECT_FALSE(UpdateStartupShortcut(true, options(program)));
        EXPECT_EQ(readFile(entry()), earlier);
    }
}

TEST_F(StartupShortcutTest, ReplacesAnEarlierEntryAndRemovesItInManualMode) {
    fs::create_directories(autostart());
    writeFile(autostart() / "other.desktop", "[Desktop Entry]\n");
    writeFile(entry(), "[Desktop Entry]\nExec=/old/place/lumivista -startup\n");

    EXPECT_TRUE(UpdateStartupShortcut(true, options("/new/place/lumivista")));
    EXPECT_EQ(entryValue(readFile(entry()), "TryExec"), "/new/place/lumivista");

    // Removing reports false, as with no entry to remove; other entries stay.
    EXPECT_FALSE(UpdateStartupShortcut(false, options()));
    EXPECT_FALSE(fs::exists(entry()));
    // A second removal, with nothing left to remove, also reports false.
    EXPECT_FALSE(UpdateStartupShortcut(false, options()));
    EXPECT_EQ(folderContents(autostart()), std::vector<std::string>{"other.desktop"});
}

TEST_F(StartupShortcutTest, CreatesMissingFoldersPrivateToTheUser) {
    StartupShortcutOptions nested = options();
    // Two missing levels below the root, so both the first folder created and the last can be
    // checked.
    nested.autostartFolder = root() / "fresh" / "config" / "autostart";

    EXPECT_TRUE(UpdateStartupShortcut(true, nested));

    EXPECT_TRUE(fs::is_regular_file(nested.autostartFolder / "Lumivista.desktop"));
    for (const fs::path& folder : {root() / "fresh", nested.autostartFolder}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
    }
}

TEST_F(StartupShortcutTest, AutostartFolderFollowsTheXdgConfigHome) {
    const fs::path home = root() / "home";
    struct Case {
        std::optional<QByteArray> configHome;
        std::optional<QByteArray> home;
        fs::path expected;
    };
    // The cases run in order on one environment, and each sets both variables. An absolute
    // XDG_CONFIG_HOME wins, otherwise HOME/.config is used, and with neither variable there is no
    // folder at all.
    const Case cases[] = {
        {QByteArray::fromStdString((root() / "config").string()), {}, autostart()},
        {std::nullopt, QByteArray::fromStdString(home.string()), home / ".config" / "autostart"},
        // A relative XDG_CONFIG_HOME counts as unset.
        {QByteArray("relative/config"), QByteArray::fromStdString(home.string()),
         home / ".config" / "autostart"},
        {std::nullopt, std::nullopt, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        environment.set("XDG_CONFIG_HOME", test.configHome);
        environment.set("HOME", test.home);
        EXPECT_EQ(defaultAutostartFolder(), test.expected);

        StartupShortcutOptions defaults;
        defaults.programPath = "/opt/lumivista/bin/lumivista";
        // Without a folder, writing reports false. Otherwise the entry appears in the derived
        // place, and removing it reports false as it does elsewhere.
        EXPECT_EQ(UpdateStartupShortcut(true, defaults), !test.expected.empty());
        if (!test.expected.empty()) {
            EXPECT_TRUE(fs::exists(test.expected / "Lumivista.desktop"));
            EXPECT_FALSE(UpdateStartupShortcut(false, defaults));
            EXPECT_FALSE(fs::exists(test.expected / "Lumivista.desktop"));
        }
    }
}

TEST_F(StartupShortcutTest, CommandLineAndEntryPathStayBelow260Characters) {
    ASSERT_TRUE(UpdateStartupShortcut(true, options()));
    const std::string earlier = readFile(entry());

    // The command line is the quoted program, a blank and "-startup": 11 characters more than
    // the program path. Characters, not bytes, count: "\xc3\xbc" is one.
    struct Case {
        std::size_t characters;
        std::string filler;
        bool written;
    };
    const Case commandCases[] = {
        {248, "a", true}, {249, "a", false}, {248, "\xc3\xbc", true}, {249, "\xc3\xbc", false}};
    for (const Case& test : commandCases) {
        std::string program = "/";
        // The loop stops once the path plus /lumivista reaches the target, so the program path has
        // exactly that many characters. 248 gives a 259-character command line, which is written,
        // and 249 gives 260, which is refused, whether the filler is one byte or two.
        while (utf8Length(program) + utf8Length("/lumivista") < test.characters)
            program += test.filler;
        program += "/lumivista";
        SCOPED_TRACE(program.size());
        EXPECT_EQ(UpdateStartupShortcut(true, options(program)), test.written);
        EXPECT_EQ(readFile(entry()) != earlier, test.written);
        // Restores the earlier entry so the next case compares against it again.
        writeFile(entry(), earlier);
    }

    // The entry's path: the folder, "/" and "Lumivista.desktop" (18 characters).
    for (const auto& [characters, written] : {std::pair{259u, true}, std::pair{260u, false}}) {
        std::string folder = root().string() + "/";
        // Pads with f so the folder, the slash and the 17-character file name total exactly the
        // target: 259 is written and 260 refused.
        folder += std::string(characters - 18 - folder.size(), 'f');
        SCOPED_TRACE(folder.size());
        StartupShortcutOptions longFolder = options();
        longFolder.autostartFolder = folder;
        EXPECT_EQ(UpdateStartupShortcut(true, longFolder), written);
        EXPECT_EQ(fs::exists(fs::path(folder) / "Lumivista.desktop"), written);
    }
}

TEST_F(StartupShortcutTest, FailedWriteLeavesTheEarlierEntryInPlace) {
    ASSERT_TRUE(UpdateStartupShortcut(true, options("/old/place/lumivista")));
    const std::string earlier = readFile(entry());

    {
        // With files capped at 16 bytes, writing the new entry fails.
        const FileSizeLimit diskNearlyFull(16);
        EXPECT_FALSE(UpdateStartupShortcut(true, options("/new/place/lumivista")));
    }

    // The earlier entry is unchanged, and no partial or extra file remains beside it.
    EXPECT_EQ(readFile(entry()), earlier);
    EXPECT_EQ(folderContents(autostart()), std::vector<std::string>{"Lumivista.desktop"});
}

TEST_F(StartupShortcutTest, AutostartPathThatIsAFileWritesNothing) {
    // A regular file stands where the folder should be. The call must fail without writing into
    // the file or replacing it.
    writeFile(root() / "config" / "autostart", "not a folder");
    EXPECT_FALSE(UpdateStartupShortcut(true, options()));
    EXPECT_EQ(readFile(root() / "config" / "autostart"), "not a folder");
}

} // namespace
