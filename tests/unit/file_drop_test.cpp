// Reading the files of a drop: what stands at a dropped name when it is read
// decides, however it looked when checked, and a drop reads within its bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/test_knobs.h"
#include "webview/file_drop_reader.h"

namespace fw::webview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> names(const DropContents& c) {
    std::vector<std::string> out;
    for (const DroppedFile& f : c.files) out.push_back(f.name);
    return out;
}

DropEntry image(const fs::path& p) { return {p.string(), p.filename().string(), "image/png"}; }

// What the seam does to the one name it watches, between the check of that
// name and its opening.
fs::path g_watched;
void (*g_swap)(const fs::path&) = nullptr;
void on_checked(const fs::path& p) {
    if (p == g_watched && g_swap) g_swap(p);
}

// Each puts something else under the name, as one rename.
void swap_in_pipe(const fs::path& p) {
    const fs::path tmp = p.string() + ".new";
    ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    fs::rename(tmp, p);
}
void swap_in_device_link(const fs::path& p) {
    const fs::path tmp = p.string() + ".new";
    fs::create_symlink("/dev/zero", tmp);
    fs::rename(tmp, p);
}
void grow(const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << std::string(4096, 'g'); }

class DroppedNameSwapped : public ::testing::Test {
protected:
    void TearDown() override {
        test_knobs::set_read_check_hook(nullptr);
        g_swap = nullptr;
    }
    TempDir dir;
};

// A pipe, a link to an endless device or a file that grows past the bound,
// put in place after the check: the drop neither waits nor reads without
// end; that one file is left out and the others are read.
TEST_F(DroppedNameSwapped, NeitherWaitsNorReadsPastTheBound) {
    struct Case {
        const char* name;
        void (*swap)(const fs::path&);
    } const cases[] = {
        {"a named pipe", swap_in_pipe}, {"a link to /dev/zero", swap_in_device_link}, {"a file that grows", grow}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        fs::create_directories(folder);
        write(folder / "a.png", "first");
        write(folder / "b.png", std::string(100, 'b'));
        write(folder / "c.png", "third");
        g_watched = folder / "b.png";
        g_swap = c.swap;
        test_knobs::set_read_check_hook(on_checked);
        const DropLimits limits{10, 1000};
        auto read = std::async(std::launch::async, [&] {
            return read_drop({image(folder / "a.png"), image(folder / "b.png"), image(folder / "c.png")}, limits);
        });
        if (read.wait_for(60s) != std::future_status::ready) {
            // Lets a read that waits on the pipe end, so that the test fails rather than hangs.
            const int w = ::open(g_watched.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            read.wait();
            FAIL() << "the drop waited on " << c.name;
        }
        const DropContents got = read.get();
        EXPECT_EQ(names(got), (std::vector<std::string>{"a.png", "c.png"}));
        ASSERT_EQ(got.files.size(), 2u);
        EXPECT_EQ(got.files[0].bytes, "first");
        EXPECT_EQ(got.files[1].bytes, "third");
        // Not left out by the bounds: it could not be read.
        EXPECT_EQ(got.left_out, 0u);
    }
}

// The drop takes images in order while they fit its count and its bytes; an
// image that does not fit is left out and counted, a later one that fits is
// still read. Names that are no regular file are passed over uncounted;
// other files come with their name and type and no bytes.
TEST(DropReader, ReadsWithinItsBoundsAndCountsWhatItLeavesOut) {
    TempDir dir;
    write(dir / "40.png", std::string(40, '4'));
    write(dir / "note.txt", "a note");
    write(dir / "70.png", std::string(70, '7'));  // 60 bytes of room left
    write(dir / "50.png", std::string(50, '5'));
    write(dir / "5.png", "fives");  // two images read already
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.png");
    fs::create_symlink("/dev/zero", dir / "zero.png");
    std::vector<DropEntry> entries = {image(dir / "40.png"), {(dir / "note.txt").string(), "note.txt", "text/plain"},
                                      image(dir / "pipe.png"), image(dir / "70.png"), image(dir / "folder.png"),
                                      image(dir / "50.png"), image(dir / "zero.png"), image(dir / "missing.png"),
                                      image(dir / "5.png")};
    const DropContents got = read_drop(entries, DropLimits{2, 100});
    EXPECT_EQ(names(got), (std::vector<std::string>{"40.png", "note.txt", "50.png"}));
    ASSERT_EQ(got.files.size(), 3u);
    EXPECT_EQ(got.files[0].bytes, std::string(40, '4'));
    EXPECT_EQ(got.files[1].type, "text/plain");
    EXPECT_EQ(got.files[1].bytes, "");
    EXPECT_EQ(got.files[2].bytes, std::string(50, '5'));
    EXPECT_EQ(got.left_out, 2u);

    // The program's own bounds: a drop of more images than it takes.
    std::vector<DropEntry> many;
    for (std::size_t i = 0; i < kDropMaxImages + 3; ++i) {
        const fs::path p = dir / ("many-" + std::to_string(i) + ".png");
        write(p, "x");
        many.push_back(image(p));
    }
    const DropContents bounded = read_drop(many);
    EXPECT_EQ(bounded.files.size(), kDropMaxImages);
    EXPECT_EQ(bounded.left_out, 3u);
}

}  // namespace
}  // namespace fw::webview
