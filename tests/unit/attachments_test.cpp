/*
 * Tests the attachment helpers (a strict Base64 codec, full Unicode lowercasing, extension and
 * MIME rules) and then save_attachment and read_attachment. A save decodes the data and writes
 * attachments/YYYY-MM/<17-digit local timestamp>-<counter>.<ext> under data_dir, returning that
 * relative path. A read resolves a relative path, refuses paths that could leave data_dir, and
 * returns a data URL whose MIME type comes from the name. Layouts with links, pipes and
 * already-taken names pin these rules. ATTACHMENT_COUNTER is process-wide state that one test
 * reads and sets directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "main/attachments.h"
#include "support/store_fixture.h"
#include "util/base64.h"
#include "util/fs.h"
#include "util/unicode_lower.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

// Whether `s` has the shape `shape`, where "#" stands for one decimal digit.
bool has_shape(const std::string& s, const std::string& shape) {
    // Lengths must match first. A '#' then accepts only 0-9, and any other shape character must
    // match exactly: "2024-01" fits "####-##" but "2024/01" does not.
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == '#' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// The byte values 0 to 255 in order, so round trips cover NUL and every byte above 0x7F.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
}

// The short vectors cover each padding case: one leftover byte gives "==", two give "=", and three
// give none.
TEST(Base64, RoundTripsKnownVectorsAndEveryByte) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(base64_encode(plain), coded);
        auto back = base64_decode(coded);
        ASSERT_TRUE(back.ok()) << coded << ": " << back.error();
        EXPECT_EQ(*back, plain);
    }
    const std::string bytes = all_bytes();
    // Encoding all 256 bytes must use only the standard alphabet with '+' and '/', never '-' or
    // '_', and must decode back exactly.
    const std::string coded = base64_encode(bytes);
    EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
}

// The decoder refuses rather than skips, and it reports the first fault by 0-based byte position.
// Printable bad characters are quoted, and others are shown in 0x hex. In "Zh==" only the top two
// bits of 'h' belong to the single output byte; its low four bits are 0001, not zero, so the text
// is refused. In "Zg==Zg==" the fault is data after the first '='.
TEST(Base64, RefusesEveryNonCanonicalFormWithTheFirstFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v\nYmFy", "Base64: invalid character 0x0A at position 4"},
        {"Zm9v YmFy", "Base64: invalid character 0x20 at position 4"},
        {"Zm9-", "Base64: invalid character '-' at position 3"},
        {"Zm_v", "Base64: invalid character '_' at position 2"},
        {"\xE4\xB8\xAD=", "Base64: invalid character 0xE4 at position 0"},
        {"Zm9vYg", "Base64: invalid length 6 (not a multiple of 4)"},
        {"Zm8", "Base64: invalid length 3 (not a multiple of 4)"},
        {"Zm=vYg==", "Base64: invalid padding at position 2 (data follows the \"=\")"},
        {"Zg==Zg==", "Base64: invalid padding at position 2 (data follows the \"=\")"},
        {"Z===", "Base64: invalid padding at position 1 (more than two \"=\")"},
        {"====", "Base64: invalid padding at position 0 (more than two \"=\")"},
        {"Zh==", "Base64: invalid last symbol 'h' at position 1 (its unused bits are not zero)"},
        {"Zm9=", "Base64: invalid last symbol '9' at position 2 (its unused bits are not zero)"},
    };
    for (const auto& [text, message] : cases) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}

// Lowercasing may change length: U+0130 becomes 'i' plus a combining dot. Compatibility letters
// such as the Kelvin sign fold to ASCII 'k', and letters outside the BMP are covered. Ill-formed
// bytes are kept instead of failing.
TEST(UnicodeLower, FullMappingIncludingSpecialCases) {
    const std::pair<const char*, const char*> cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\u00C4\u00D6\u00DC", "\u00E4\u00F6\u00FC"},
        {"\u0130", "i\u0307"},              // capital I with dot above
        {"\u212A", "k"},                    // Kelvin sign
        {"\u03A3\u0391", "\u03C3\u03B1"},   // Greek
        {"\u042F", "\u044F"},               // Cyrillic
        {"\u0100\u0101\u0102", "\u0101\u0101\u0103"},  // alternating runs
        {"\u01C5", "\u01C6"},               // title-case digraph
        {"\U00010400", "\U00010428"},       // Deseret, outside the BMP
        {"\u4E2D\u6587", "\u4E2D\u6587"},   // no case
        {"a\xFF" "B", "a\xFF" "b"},         // ill-formed bytes stay
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << in;
}

// From the cases: the extension is lowercased, then every character that is not an ASCII letter or
// digit is dropped, then the result is cut to five characters. An empty result becomes "png".
// Lowercasing comes before the filter, so U+212A survives as "k" and U+0130 leaves "i". Fullwidth
// letters stay non-ASCII and vanish, giving "png". sanitize_extension takes the length limit as
// its second argument: "a1-b2" with 3 gives "a1b".
TEST(Attachments, ExtensionRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"PNG", "png"},         {" .JPG ", "jpg"},     {"jpeg", "jpeg"},
        {"x-icon", "xicon"},    {"abcdefgh", "abcde"}, {"a.b-c+d e1f", "abcde"},
        {"", "png"},            {".-+ ", "png"},       {"\u56FE\u7247", "png"},
        {"\u212A", "k"},        {"\u0130co", "ico"},   {"\uFF30\uFF2E\uFF27", "png"},
        {"MP4", "mp4"},
    };
    for (const auto& [ext, want] : cases) EXPECT_EQ(attachment_extension(ext), want) << ext;
    EXPECT_EQ(sanitize_extension("a1-b2", 3), "a1b");
}

// The last extension counts, in any case: "a.b.gif" is a GIF. A name with no extension, "a.\xFF",
// and ".png" all give image/png. An empty extension after a final dot, or an unknown one, gives
// application/octet-stream.
TEST(Attachments, MimeTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "image/png"},      {"a.PNG", "image/png"},      {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},    {"a.gif", "image/gif"},      {"a.bmp", "image/bmp"},
        {"a.svg", "image/svg+xml"},  {"a.webp", "image/webp"},    {"noext", "image/png"},
        {".png", "image/png"},       {"a.", "application/octet-stream"},
        {"a.txt", "application/octet-stream"},                    {"a.b.gif", "image/gif"},
        {"a.\xFF", "image/png"},
    };
    for (const auto& [name, mime] : cases) EXPECT_EQ(attachment_mime_type(name), mime) << name;
}

class AttachmentCommands : public StoreFixture {
protected:
    // The n of an attachment path's file name.
    static std::uint64_t counter_of(const std::string& rel) {
        const auto dash = rel.rfind('-');
        const auto dot = rel.rfind('.');
        return std::stoull(rel.substr(dash + 1, dot - dash - 1));
    }
};

TEST_F(AttachmentCommands, SaveAndReadRoundTripByteForByte) {
    const std::string bytes = all_bytes();
    const std::string rel = ok("save_attachment", {{"data", base64_encode(bytes)}, {"ext", "PNG"}});
    const std::string n = std::to_string(counter_of(rel));
    // The counter has no fixed width, so the shape is built from as many '#' as the counter found
    // has digits; "PNG" must come out as ".png".
    EXPECT_TRUE(has_shape(rel, "attachments/####-##/#################-" + std::string(n.size(), '#') + ".png")) << rel;
    // "attachments/" is 12 characters, so the folder "YYYY-MM" is rel[12..18] and its month starts
    // at 17. The file name starts at 20, with its year at 20 and its month at 24. The next check
    // ties the folder to the stamp's month.
    const int month = std::stoi(rel.substr(17, 2));
    EXPECT_TRUE(month >= 1 && month <= 12) << rel;
    EXPECT_EQ(rel.substr(12, 7), rel.substr(20, 4) + "-" + rel.substr(24, 2));  // the month of the stamp

    auto stored = read_file(data_dir / rel);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, bytes);

    const std::string url = "data:image/png;base64," + base64_encode(bytes);
    EXPECT_EQ(ok("read_attachment", {{"rel", rel}}), url);
    std::string back = rel;
    // Backslashes are read as folder separators, so the same file is found either way.
    for (char& c : back) c = c == '/' ? '\\' : c;
    EXPECT_EQ(ok("read_attachment", {{"rel", back}}), url);
}

// Empty data decodes to zero bytes but still makes a file, and it reads back as a data URL with an
// empty payload.
TEST_F(AttachmentCommands, EmptyDataWritesAnEmptyFile) {
    const std::string rel = ok("save_attachment", {{"data", ""}, {"ext", "png"}});
    EXPECT_EQ(fs::file_size(data_dir / rel), 0u);
    EXPECT_EQ(ok("read_attachment", {{"rel", rel}}), "data:image/png;base64,");
}

// Each malformed payload fails with the decoder's "Base64: " text before any folder is made, even
// though attachments was removed. No failure uses up a counter value, so the next save's n is
// exactly one above the first.
TEST_F(AttachmentCommands, MalformedDataCreatesNothingAndKeepsTheCounter) {
    const std::string first = ok("save_attachment", {{"data", "Zm9v"}, {"ext", "gif"}});
    fs::remove_all(data_dir / "attachments");
    for (const char* bad : {"Zm9v\nYmFy", "Zm9v YmFy", "Zm9vYg", "Zm9-", "Zm9_"}) {
        const std::string e = fails("save_attachment", {{"data", bad}, {"ext", "gif"}});
        EXPECT_EQ(e.rfind("Base64: ", 0), 0u) << e;
    }
    EXPECT_FALSE(fs::exists(data_dir / "attachments"));

    // The next save recreates attachments and its month folder and takes the next n.
    const std::string second = ok("save_attachment", {{"data", "Zm9v"}, {"ext", "gif"}});
    EXPECT_TRUE(fs::is_regular_file(data_dir / second));
    EXPECT_EQ(counter_of(second), counter_of(first) + 1);
    EXPECT_NE(first, second);
}

// Refused with the fixed refusal text: ".." components, absolute paths with either separator, a
// drive letter and any ':'. "a..b.png" exists, yet it is refused by its text alone, so a check on
// the path text rejects it without reading the file.
TEST_F(AttachmentCommands, ReadRefusesPathsThatCouldLeaveTheDataFolder) {
    fs::create_directories(data_dir / "attachments" / "2024-01");
    ASSERT_TRUE(write_file_atomic(data_dir / "attachments" / "2024-01" / "a..b.png", "x").ok());
    for (const char* rel : {"../data/ferrowyn.db", "attachments/../ferrowyn.db", "attachments/2024-01/a..b.png",
                            "/etc/hostname", "\\etc\\hostname", "C:/x.png", "attachments/x:y.png"}) {
        EXPECT_EQ(fails("read_attachment", {{"rel", rel}}), "非法路径") << rel;
    }
}

// Links that lead outside data_dir are refused, whether the link is the file itself, a folder on
// the way, or a top-level folder reached through a backslash path.
TEST_F(AttachmentCommands, ReadRefusesSymbolicLinksInsideTheDataFolder) {
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(write_file_atomic(outside / "secret.png", "secret").ok());
    fs::create_symlink(outside / "secret.png", data_dir / "attachments" / "file-link.png");
    fs::create_directory_symlink(outside, data_dir / "attachments" / "dir-link");
    fs::create_directory_symlink(outside, data_dir / "top-link");

    EXPECT_EQ(fails("read_attachment", {{"rel", "attachments/file-link.png"}}), "非法路径");
    EXPECT_EQ(fails("read_attachment", {{"rel", "attachments/dir-link/secret.png"}}), "非法路径");
    EXPECT_EQ(fails("read_attachment", {{"rel", "top-link\\secret.png"}}), "非法路径");
}

// Missing paths and wrong kinds reply with the system's error text plus "(os error N)". The MIME
// type comes only from the name, so "hi" (aGk=) reads back under four different types.
TEST_F(AttachmentCommands, ReadGivesTheFileSystemTextAndTheMimeTypeOfTheName) {
    EXPECT_EQ(fails("read_attachment", {{"rel", "attachments/none.png"}}), "No such file or directory (os error 2)");
    EXPECT_EQ(fails("read_attachment", {{"rel", "attachments"}}), "Is a directory (os error 21)");
    EXPECT_EQ(fails("read_attachment", {{"rel", "ferrowyn.db/x.png"}}), "Not a directory (os error 20)");

    const fs::path month = data_dir / "attachments" / "2024-02";
    fs::create_directories(month);
    const std::pair<const char*, const char*> cases[] = {
        {"x.PNG", "image/png"}, {"noext", "image/png"}, {"x.txt", "application/octet-stream"},
        {"x.webp", "image/webp"},
    };
    for (const auto& [name, mime] : cases) {
        ASSERT_TRUE(write_file_atomic(month / name, "hi").ok());
        EXPECT_EQ(ok("read_attachment", {{"rel", std::string("attachments/2024-02/") + name}}),
                  std::string("data:") + mime + ";base64,aGk=");
    }
}

// The counter starts at 0 in every instance of the program: a name another
// instance took in the same millisecond is never replaced, the save takes the
// next n instead. The other instance's files are planted under every name the
// save could take in the next seconds, since a save (flushed to the disk)
// rarely falls into the millisecond of the one before.
TEST_F(AttachmentCommands, SaveNeverReplacesAFileOfTheSameName) {
    // n is the counter before the first save. With the counter set to n+1 below, every planted
    // name carries the n a save would try next, so a result with n+2 shows the save stepped past a
    // taken name.
    const std::uint64_t n = ATTACHMENT_COUNTER.load();
    const std::string first = ok("save_attachment", {{"data", base64_encode("first")}, {"ext", "png"}});
    const fs::path month = data_dir / fs::path(first).parent_path();
    // Wall-clock milliseconds, which the loop turns into local-time stamps shaped like the save's
    // names.
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long start_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    std::set<std::string> planted;
    // About 20,050 names, from 50 ms before now to 20 s after, so the second save almost surely
    // lands on a taken stamp.
    for (long long ms = start_ms - 50; ms < start_ms + 20000; ++ms) {
        const std::time_t secs = static_cast<std::time_t>(ms / 1000);
        std::tm tm{};
        localtime_r(&secs, &tm);
        char name[64];
        std::snprintf(name, sizeof name, "%04d%02d%02d%02d%02d%02d%03lld-%llu.png", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000,
                      static_cast<unsigned long long>(n + 1));
        std::ofstream(month / name) << "other instance";
        // Only the 17-digit stamp is kept, to check afterwards whether the second save's stamp
        // fell inside the planted range.
        planted.insert(std::string(name).substr(0, 17));
    }
    ATTACHMENT_COUNTER.store(n + 1);  // as another instance would count
    const std::string second = ok("save_attachment", {{"data", base64_encode("second")}, {"ext", "png"}});
    // A save later than the whole window met no planted name and so tested nothing, which is why
    // the test is skipped rather than passed.
    if (!planted.count(fs::path(second).filename().string().substr(0, 17))) {
        GTEST_SKIP() << "the save came after every planted name";
    }
    EXPECT_EQ(counter_of(second), n + 2) << second;
    EXPECT_EQ(read_file(data_dir / first).value(), "first");
    EXPECT_EQ(read_file(data_dir / second).value(), "second");
    // Each millisecond gives a distinct stamp, so planted.size() equals the number of planted
    // files; every one must still hold its text.
    std::size_t others = 0;
    for (const auto& e : fs::directory_iterator(month)) others += read_file(e.path()).value() == "other instance";
    EXPECT_EQ(others, planted.size()) << "a file of the other instance was replaced";
}

// Links inside the data folder are followed both ways as long as they lead to
// a place inside it; one that leads out is refused both ways, and nothing is
// made outside.
TEST_F(AttachmentCommands, SaveAndReadAgreeOnLinks) {
    const fs::path outside = tmp.path() / "outside";
    const fs::path attachments = data_dir / "attachments";
    // The current local "YYYY-MM", the month folder a save made now goes to.
    const std::string month = [] {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%Y-%m", &tm);
        return std::string(buf);
    }();
    const std::string there = "data:image/png;base64," + base64_encode("there");
    const std::string missing = "No such file or directory (os error 2)";
    // place is where a file "there" is planted, so that read_rel meets existing content.
    // read_reply then shows whether the read followed the link or refused it.
    struct Case {
        const char* name;
        std::function<void()> layout;
        std::string save_error;  // "" when the save succeeds
        fs::path place;          // where a file "there" is put, if anywhere
        std::string read_rel;
        std::string read_reply;  // the data URL, or the error text
    };
    // A file link leading outside still lets the save succeed, since the save writes a new name
    // beside the link, but reading the link is refused. A folder link to a missing place fails
    // both ways with the not-found text.
    const Case cases[] = {
        {"attachments is a link to a folder inside",
         [&] {
             fs::create_directories(data_dir / "store");
             fs::create_directory_symlink(data_dir / "store", attachments);
         },
         "", data_dir / "store" / month / "x.png", "attachments/" + month + "/x.png", there},
        {"attachments is a relative link inside",
         [&] {
             fs::create_directories(data_dir / "store");
             fs::create_directory_symlink("store", attachments);
         },
         "", data_dir / "store" / month / "x.png", "attachments\\" + month + "\\x.png", there},
        {"the month folder is a link inside",
         [&] {
             fs::create_directories(attachments);
             fs::create_directories(data_dir / "months" / month);
             fs::create_directory_symlink(data_dir / "months" / month, attachments / month);
         },
         "", data_dir / "months" / month / "x.png", "attachments/" + month + "/x.png", there},
        {"a file link inside",
         [&] {
             fs::create_directories(attachments / month);
             fs::create_symlink(data_dir / "x.png", attachments / month / "link.png");
         },
         "", data_dir / "x.png", "attachments/" + month + "/link.png", there},
        {"attachments is a link outside", [&] { fs::create_directory_symlink(outside, attachments); },
         "非法路径", outside / month / "x.png", "attachments/" + month + "/x.png", "非法路径"},
        {"the month folder is a link outside",
         [&] {
             fs::create_directories(attachments);
             fs::create_directory_symlink(outside, attachments / month);
         },
         "非法路径", outside / "x.png", "attachments/" + month + "/x.png", "非法路径"},
        {"a file link outside",
         [&] {
             fs::create_directories(attachments / month);
             fs::create_symlink(outside / "x.png", attachments / month / "link.png");
         },
         "", outside / "x.png", "attachments/" + month + "/link.png", "非法路径"},
        {"attachments is a link to a missing folder outside",
         [&] { fs::create_directory_symlink(outside / "missing", attachments); }, missing, {},
         "attachments/" + month + "/x.png", missing},
    };
    for (const Case& c : cases) {
        for (const fs::path& p : {attachments, data_dir / "store", data_dir / "months", data_dir / "x.png", outside}) {
            // remove_all on a symlink removes the link, so each case starts over from a fresh
            // outside folder and no links.
            fs::remove_all(p);  // a link itself, not what it leads to
        }
        fs::create_directories(outside);
        c.layout();
        if (!c.place.empty()) {
            fs::create_directories(c.place.parent_path());
            std::ofstream(c.place) << "there";
        }
        // call() returns the reply whether it succeeded or failed, so each case can expect either.
        const CallReply saved = call("save_attachment", {{"data", base64_encode("image")}, {"ext", "png"}});
        if (c.save_error.empty()) {
            // A successful save must read back through its own returned path, whatever links the
            // path passes.
            ASSERT_TRUE(saved.ok) << c.name << ": " << saved.raw;
            EXPECT_EQ(ok("read_attachment", {{"rel", saved.value.get<std::string>()}}),
                      "data:image/png;base64," + base64_encode("image"))
                << c.name;
        } else {
            EXPECT_FALSE(saved.ok) << c.name << ": " << saved.raw;
            EXPECT_EQ(saved.error_text(), c.save_error) << c.name;
        }
        const CallReply read = call("read_attachment", {{"rel", c.read_rel}});
        EXPECT_EQ(read.ok ? read.value.get<std::string>() : read.error_text(), c.read_reply) << c.name;
        // Outside holds only what the case put there.
        std::set<fs::path> found;
        for (const auto& e : fs::recursive_directory_iterator(outside)) {
            if (!e.is_directory()) found.insert(e.path());
        }
        std::set<fs::path> placed;
        // Only a place whose path starts with outside's path is expected there; all other files
        // found there were written by the save or the read.
        if (c.place.string().rfind(outside.string(), 0) == 0) placed.insert(c.place);
        EXPECT_EQ(found, placed) << c.name;
    }
}

// What the path names decides: a separator after a file name asks for a
// folder, and a pipe is no file to read.
TEST_F(AttachmentCommands, ReadRefusesWhatIsNoFile) {
    const fs::path month = data_dir / "attachments" / "2024-02";
    fs::create_directories(month);
    ASSERT_TRUE(write_file_atomic(month / "t.txt", "hi").ok());
    // A named pipe with owner read and write only; its name ends in .png so that the name alone
    // does not rule it out.
    ASSERT_EQ(::mkfifo((month / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", month / "zero.png");
    const std::pair<const char*, const char*> cases[] = {
        {"attachments/2024-02/t.txt/", "Not a directory (os error 20)"},
        {"attachments\\2024-02\\t.txt\\", "Not a directory (os error 20)"},
        {"attachments/2024-02/t.txt//", "Not a directory (os error 20)"},
        {"attachments/2024-02/", "Is a directory (os error 21)"},
        {"attachments/2024-02/pipe.png", "Invalid argument (os error 22)"},
        {"attachments/2024-02/zero.png", "非法路径"},
    };
    for (const auto& [rel, error] : cases) EXPECT_EQ(fails("read_attachment", {{"rel", rel}}), error) << rel;
    // The same file without a trailing separator reads fine, with the type its .txt name gives.
    EXPECT_EQ(ok("read_attachment", {{"rel", "attachments/2024-02/t.txt"}}), "data:application/octet-stream;base64,aGk=");
}

// A missing or non-string argument fails with text that names that argument.
TEST_F(AttachmentCommands, ArgumentsMustBeText) {
    EXPECT_NE(fails("save_attachment", {{"ext", "png"}}).find("data"), std::string::npos);
    EXPECT_NE(fails("save_attachment", {{"data", ""}, {"ext", 5}}).find("ext"), std::string::npos);
    EXPECT_NE(fails("read_attachment", Json::object()).find("rel"), std::string::npos);
}

}  // namespace
}  // namespace fw
