// Two instances of the program on one data folder save images at the same
// moments. Both number their files from 0, so names made in the same
// millisecond meet; no save may replace the other instance's file.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "main/dispatcher.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/fs.h"

namespace fw {
namespace {

using testing_support::Subprocess;

TEST(AttachmentRace, TwoInstancesSavingAtOnceKeepEveryImage) {
    TempDir tmp;
    const auto env = testing_support::isolated_home_env(tmp.path());
    const auto data_dir = tmp.path() / "home" / "Ferrowyn";

    constexpr int kSaves = 500;
    const char* const names[] = {"A", "B"};
    std::vector<std::unique_ptr<Subprocess>> children;
    for (int c = 0; c < 2; ++c) {
        children.push_back(std::make_unique<Subprocess>(
            std::vector<std::string>{FERROWYN_HARNESS_PATH, "invoke"}, env));
        ASSERT_TRUE(children.back()->started());
    }
    // Both are started and have opened the store before the saves are sent.
    for (auto& child : children) {
        ASSERT_TRUE(child->write_line(R"({"cmd":"data_root"})"));
        auto line = child->read_line(std::chrono::seconds(30));
        ASSERT_TRUE(line.has_value());
        ASSERT_TRUE(Json::parse(*line).value("ok", false)) << *line;
    }
    // Each batch fits in the pipe, so both instances start saving at once.
    std::string batches[2];
    for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kSaves; ++i) {
            const std::string bytes = std::string(names[c]) + " image " + std::to_string(i);
            batches[c] += Json{{"id", i}, {"cmd", "save_attachment"},
                               {"args", {{"data", base64_encode(bytes)}, {"ext", "png"}}}}
                              .dump() +
                          "\n";
        }
        batches[c].pop_back();
    }
    for (int c = 0; c < 2; ++c) ASSERT_TRUE(children[c]->write_line(batches[c]));
    for (auto& child : children) child->close_input();

    std::map<std::string, std::string> expected;  // attachment path -> content
    int replies = 0;
    for (int c = 0; c < 2; ++c) {
        while (auto line = children[c]->read_line(std::chrono::seconds(60))) {
            const Json r = Json::parse(*line);
            ASSERT_TRUE(r.value("ok", false)) << *line;
            const std::string rel = r["value"];
            const std::string bytes = std::string(names[c]) + " image " + std::to_string(r["id"].get<int>());
            EXPECT_TRUE(expected.emplace(rel, bytes).second) << "two saves replied " << rel;
            ++replies;
        }
        EXPECT_EQ(children[c]->wait(), 0);
    }
    EXPECT_EQ(replies, 2 * kSaves);
    int lost = 0;
    for (const auto& [rel, bytes] : expected) {
        auto content = read_file(data_dir / rel);
        if (!content.ok() || *content != bytes) ++lost;
    }
    std::printf("attachment race: saves=%d distinct names=%zu replaced=%d\n", replies, expected.size(), lost);
    EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace fw
