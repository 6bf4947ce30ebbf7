// The built-in page table: every entry is the Brotli stream of its assembled
// file, the digests and script hashes match the files, lookups ignore query
// parts and fall back in order, and the assembled style sheet is the icon
// font's classes followed by the pages' own rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pages/page_table.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fw::pages {
namespace {

namespace fs = std::filesystem;

const fs::path kAssembled = FERROWYN_PAGES_DIR;
const fs::path kSource = FERROWYN_SOURCE_DIR;

// Reads the whole file as raw bytes, so a fixed font file compares byte for byte with the
// decompressed table entry.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The SHA-256 digests of the assembled files in lower-case hex, by table
// path, as the system's sha256sum computes them: the generator's digests are
// checked against a second implementation, not against its own code.
const std::map<std::string, std::string>& system_digests() {
    // The static lambda runs sha256sum once for the whole test binary, and every test that asks
    // for a digest shares the result. EXPECT is used instead of ASSERT because ASSERT macros can
    // only return from void functions, and this lambda returns the map.
    static const std::map<std::string, std::string> digests = [] {
        // The "--" ends option parsing, so a file path that starts with a dash is still read as a
        // file.
        std::vector<std::string> argv = {FERROWYN_SHA256SUM, "--"};
        std::vector<std::string> paths;
        for (const auto& e : fs::recursive_directory_iterator(kAssembled)) {
            if (!e.is_regular_file()) continue;
            // Table paths are the path relative to the assembled folder with forward slashes and a
            // leading slash, for example "/assets/main.js".
            paths.push_back("/" + fs::relative(e.path(), kAssembled).generic_string());
            argv.push_back(e.path().string());
        }
        TempDir work;
        const auto run = testing_support::run_child(argv, {}, "", work.path());
        EXPECT_EQ(run.status, 0) << run.err;
        std::map<std::string, std::string> out;
        std::istringstream lines(run.out);
        std::string line;
        // sha256sum prints one line per argument in argument order, so line i belongs to paths[i].
        // The bound on i keeps extra output lines from indexing past the list.
        for (std::size_t i = 0; std::getline(lines, line) && i < paths.size(); ++i) {
            // Each line starts with the hex digest followed by a space, so everything before the
            // first space is the digest.
            out[paths[i]] = line.substr(0, line.find(' '));
        }
        // Fewer map entries than paths means sha256sum printed too few lines or two files mapped
        // to the same key.
        EXPECT_EQ(out.size(), paths.size()) << run.out;
        return out;
    }();
    return digests;
}

// Bytes of a hex text, then standard Base64 through OpenSSL's encoder.
std::string base64_of_hex(const std::string& hex) {
    std::string bytes;
    // The bound i + 1 < size drops a trailing odd hex digit instead of reading past the end.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    // The buffer has room for 4 output characters per 3 input bytes, rounded up, plus one for the
    // terminating NUL that EVP_EncodeBlock writes. For a 32-byte digest that is 4 * 11 + 1 = 45.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock returns the length without the NUL, so the resize trims the buffer to
    // exactly 44 characters for a digest.
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        static_cast<int>(bytes.size()))));
    return out;
}

TEST(PageTable, EveryAssembledFileIsStoredAndDecompressesToItsBytes) {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(kAssembled)) {
        if (e.is_regular_file()) files.insert("/" + fs::relative(e.path(), kAssembled).generic_string());
    }
    std::set<std::string> stored;
    for (const PageEntry& entry : page_table()) {
        SCOPED_TRACE(std::string(entry.path));
        stored.insert(std::string(entry.path));
        auto bytes = decompress(entry);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        // The leading slash is stripped because appending an absolute path with operator/ would
        // replace kAssembled instead of extending it.
        const std::string file = read_bytes(kAssembled / std::string(entry.path.substr(1)));
        // Sizes are compared first so a mismatch gives a readable count. The byte comparison below
        // uses EXPECT_TRUE so a failure does not print two whole files.
        EXPECT_EQ(bytes->size(), file.size());
        EXPECT_TRUE(*bytes == file);
        EXPECT_EQ(entry.sha256_hex, system_digests().at(std::string(entry.path)));
    }
    // Set equality checks both directions: no assembled file is missing from the table, and no
    // entry lacks a file.
    EXPECT_EQ(stored, files);
    for (const char* must : {"/index.html", "/quick.html", "/assets/shared.js", "/assets/main.js",
                             "/assets/settings.js", "/assets/cards.js", "/assets/suggestion.js",
                             "/assets/quick.js", "/assets/style.css", "/assets/tabler-icons.woff2",
                             "/assets/tabler-icons.woff", "/assets/tabler-icons.ttf"}) {
        EXPECT_TRUE(stored.count(must)) << must;
    }
}

TEST(PageTable, ScriptHashesAreTheDigestsOfTheScriptsInPathOrder) {
    std::vector<std::string> expected;
    for (const PageEntry& entry : page_table()) {
        // Only script entries count, and they keep the table's order, which must match the order
        // of script_hashes().
        if (entry.content_type != "text/javascript") continue;
        expected.push_back("'sha256-" + base64_of_hex(system_digests().at(std::string(entry.path))) + "'");
    }
    // Requiring at least three scripts stops the size comparison from passing on two empty lists.
    ASSERT_GE(expected.size(), 3u);
    ASSERT_EQ(script_hashes().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(script_hashes()[i], expected[i]);
        // The length is 7 characters for "sha256-", plus 2 quotes, plus 44 Base64 characters for
        // 32 bytes, which makes 53.
        EXPECT_EQ(script_hashes()[i].size(), 53u);
    }
}

TEST(PageTable, ContentTypesFitTheFiles) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},          {"/quick.html", "text/html"},
        {"/assets/main.js", "text/javascript"}, {"/assets/style.css", "text/css"},
        {"/assets/tabler-icons.woff2", "font/woff2"}, {"/assets/tabler-icons.woff", "font/woff"},
        {"/assets/tabler-icons.ttf", "font/ttf"},
    };
    for (const auto& c : cases) {
        const PageEntry* e = find_page(c.path);
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(e->path, c.path);
        EXPECT_EQ(e->content_type, c.type) << c.path;
    }
}

TEST(PageTable, LookupIgnoresQueriesAndFallsBackInOrder) {
    const struct {
        const char* request;
        const char* found;
    } cases[] = {
        {"/assets/tabler-icons.woff2?v3.44.0", "/assets/tabler-icons.woff2"},
        {"/assets/tabler-icons.woff?", "/assets/tabler-icons.woff"},
        {"/assets/tabler-icons.ttf?v3.44.0#x", "/assets/tabler-icons.ttf"},
        {"/quick.html?lang=en", "/quick.html"},
        {"/quick", "/quick.html"},            // ".html" appended
        {"/assets/mistyped.js", "/index.html"},  // finally the main page
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/quick.HTML", "/index.html"},  // looked up exactly
    };
    for (const auto& c : cases) {
        // The cases trace the lookup order. Anything from "?" on is dropped, then the exact path
        // is tried, then the path with ".html" appended, and finally "/index.html". Matching is
        // case-sensitive, so "/quick.HTML" falls through to the main page.
        const PageEntry* e = find_page(c.request);
        ASSERT_NE(e, nullptr) << c.request;
        EXPECT_EQ(e->path, c.found) << c.request;
    }

    // "/index.html" appended to a folder path, before the last resort.
    static const unsigned char kEmpty[] = {0x3b};  // a Brotli stream of no bytes
    const PageEntry table[] = {
        {"/index.html", "text/html", kEmpty, sizeof kEmpty, ""},
        {"/docs/index.html", "text/html", kEmpty, sizeof kEmpty, ""},
        {"/docs.html", "text/html", kEmpty, sizeof kEmpty, ""},
    };
    // With all three entries present, "/docs" finds "/docs.html", so the ".html" candidate is
    // tried before the folder index.
    EXPECT_EQ(find_page(table, "/docs")->path, "/docs.html");
    // Narrowing the span removes "/docs.html", which exposes the folder candidate
    // "/docs/index.html".
    EXPECT_EQ(find_page(std::span<const PageEntry>(table, 2), "/docs")->path, "/docs/index.html");
    EXPECT_EQ(find_page(std::span<const PageEntry>(table, 2), "/docs?x")->path, "/docs/index.html");
    // With only the root entry left, the last resort answers.
    EXPECT_EQ(find_page(std::span<const PageEntry>(table, 1), "/docs")->path, "/index.html");
    // An empty table has no last resort either, so the lookup yields nullptr instead of a page.
    EXPECT_EQ(find_page(std::span<const PageEntry>(), "/index.html"), nullptr);
}

TEST(PageTable, DamagedStreamsFailWithAText) {
    const PageEntry& index = *find_page("/index.html");
    // Half the compressed bytes is a valid prefix that stops mid-stream, so it must fail with the
    // "ends early" text and not return partial output.
    const PageEntry truncated{"/index.html", "text/html", index.data, index.size / 2, ""};
    auto r = decompress(truncated);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot decompress the stored page /index.html: the stream ends early");

    static const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
    const PageEntry garbage{"/x.js", "text/javascript", kGarbage, sizeof kGarbage, ""};
    r = decompress(garbage);
    ASSERT_FALSE(r.ok());
    // Only the prefix is checked, since the decoder's reason for rejecting these bytes is not
    // pinned here.
    EXPECT_EQ(r.error().rfind("cannot decompress the stored page /x.js: ", 0), 0u) << r.error();

    // A complete stream with two extra bytes is still rejected, so the stored length must match
    // the stream exactly.
    std::string trailing(reinterpret_cast<const char*>(index.data), index.size);
    trailing += "zz";
    const PageEntry longer{"/index.html", "text/html", reinterpret_cast<const unsigned char*>(trailing.data()),
                           trailing.size(), ""};
    r = decompress(longer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "cannot decompress the stored page /index.html: bytes follow the end of the stream");
}

TEST(PageTable, StyleSheetIsTheIconClassesThenThePagesOwnRules) {
    auto css = decompress(*find_page("/assets/style.css"));
    ASSERT_TRUE(css.ok());
    EXPECT_EQ(css->find("Tabler Icons 3.44.0"), 7u) << css->substr(0, 80);
    const auto face = css->find("@font-face{font-family:\"tabler-icons\"");
    ASSERT_NE(face, std::string::npos);
    // All three sources are searched after the @font-face start, so they must belong to that rule.
    // The ordering checks below require woff2, then woff, then truetype.
    const auto woff2 = css->find("url(\"./tabler-icons.woff2?v3.44.0\") format(\"woff2\")", face);
    const auto woff = css->find("url(\"./tabler-icons.woff?\") format(\"woff\")", face);
    const auto ttf = css->find("url(\"./tabler-icons.ttf?v3.44.0\") format(\"truetype\")", face);
    ASSERT_NE(woff2, std::string::npos);
    ASSERT_NE(woff, std::string::npos);
    ASSERT_NE(ttf, std::string::npos);
    EXPECT_LT(woff2, woff);
    EXPECT_LT(woff, ttf);
    // No "./fonts/" path may remain, since the fonts are served beside the sheet in /assets.
    EXPECT_EQ(css->find("./fonts/"), std::string::npos);
    EXPECT_NE(css->find(".ti-bulb:before"), std::string::npos);
    const std::string own = read_bytes(kSource / "pages" / "style.css");
    ASSERT_GE(css->size(), own.size());
    // The pages' own sheet must be the exact tail of the assembled one, so the icon rules come
    // entirely before it.
    EXPECT_EQ(css->substr(css->size() - own.size()), own);
}

TEST(PageTable, IconFontIsThePublishedOneInThreeFormats) {
    // The pinned package's files: their sizes and the formats' signatures.
    const struct {
        const char* path;
        std::size_t size;
        std::string magic;
    } fonts[] = {
        {"/assets/tabler-icons.woff2", 457384, "wOF2"},
        {"/assets/tabler-icons.woff", 785784, "wOFF"},
        {"/assets/tabler-icons.ttf", 2810988, std::string("\0\1\0\0", 4)},
    };
    for (const auto& f : fonts) {
        auto bytes = decompress(*find_page(f.path));
        ASSERT_TRUE(bytes.ok()) << f.path;
        // Sizes and the first four bytes come from the pinned package, so any other font build or
        // a damaged entry fails here.
        EXPECT_EQ(bytes->size(), f.size) << f.path;
        EXPECT_EQ(bytes->substr(0, 4), f.magic) << f.path;
    }
}

}  // namespace
}  // namespace fw::pages
