#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct HarnessRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string err;
};

// Runs the harness as a child process with `args`, feeding `input` on its
// standard input, with HOME and the XDG folders inside the test's folder.
class HarnessTest : public ::testing::Test {
protected:
    fs::path home() const { return tmp.path() / "home"; }
    fs::path config() const { return tmp.path() / "config"; }

    HarnessRun run(const std::vector<std::string>& args, const std::string& input) {
        fs::create_directories(home());
        fs::create_directories(config());
        std::vector<std::string> argv = {FERROWYN_HARNESS_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto child = testing_support::run_child(argv,
                                                      {{"HOME", home().string()},
                                                       {"XDG_CONFIG_HOME", config().string()},
                                                       {"XDG_DATA_HOME", (tmp.path() / "data-home").string()}},
                                                      input, tmp.path() / "streams");
        EXPECT_TRUE(child.spawned);
        HarnessRun r;
        if (!child.spawned) return r;
        r.status = child.status;
        std::istringstream text(child.out);
        for (std::string line; std::getline(text, line);) r.lines.push_back(line);
        r.err = child.err;
        return r;
    }

    TempDir tmp;
};

TEST_F(HarnessTest, AnswersOneLinePerCallInOrder) {
    const HarnessRun r = run({"invoke"},
                      "{\"cmd\":\"app_version\"}\n"
                      "{\"id\":\"a\",\"cmd\":\"create_asset\",\"args\":{\"name\":\"想法\"}}\n"
                      "\n"
                      "{\"id\":[1,{\"x\":null}],\"cmd\":\"add_fragment\",\"args\":{\"content\":\"c\",\"tags\":[\"标签\"],\"assetId\":1}}\n"
                      "{\"cmd\":\"nope\"}\n"
                      "{\"id\":7,\"cmd\":\"add_fragment\",\"args\":{\"content\":\"c\"}}\n"
                      "not json\n"
                      "{\"id\":8}\n"
                      "{\"cmd\":\"list_fragments\",\"args\":{\"filter\":\"asset:1\"}}");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 8u) << r.err;
    EXPECT_EQ(r.lines[0], R"({"id":0,"ok":true,"value":"0.1.5"})");

    const Json asset = Json::parse(r.lines[1]);
    EXPECT_EQ(asset["id"], "a");
    EXPECT_EQ(asset["ok"], true);
    EXPECT_EQ(asset["value"]["name"], "想法");
    // Non-ASCII text travels unescaped.
    EXPECT_NE(r.lines[1].find("\"name\":\"想法\""), std::string::npos);

    const Json frag = Json::parse(r.lines[2]);
    EXPECT_EQ(frag["id"], Json::parse(R"([1,{"x":null}])"));
    EXPECT_EQ(frag["value"]["asset_name"], "想法");
    EXPECT_NE(r.lines[2].find("\"tags\":[\"标签\"]"), std::string::npos);

    EXPECT_EQ(r.lines[3], R"({"id":4,"ok":false,"error":"Command nope not found"})");
    EXPECT_EQ(r.lines[4],
              R"({"id":7,"ok":false,"error":"invalid args `tags` for command `add_fragment`: command add_fragment missing required key tags"})");
    const Json bad_line = Json::parse(r.lines[5]);
    EXPECT_EQ(bad_line["id"], 6);
    EXPECT_EQ(bad_line["ok"], false);
    const Json no_cmd = Json::parse(r.lines[6]);
    EXPECT_EQ(no_cmd["id"], 8);
    EXPECT_EQ(no_cmd["ok"], false);

    const Json list = Json::parse(r.lines[7]);
    EXPECT_EQ(list["id"], 8);
    ASSERT_EQ(list["value"].size(), 1u);

    // The default data folder was made and holds the store.
    EXPECT_TRUE(fs::is_regular_file(home() / "Ferrowyn" / "ferrowyn.db"));
    EXPECT_TRUE(fs::is_directory(home() / "Ferrowyn" / "attachments"));
    EXPECT_TRUE(fs::is_directory(home() / "Ferrowyn" / "exports"));
}

TEST_F(HarnessTest, UsesTheFolderNamedInLocationFile) {
    const fs::path chosen = tmp.path() / "chosen place";
    fs::create_directories(chosen);
    fs::create_directories(config() / "com.ferrowyn.dev");
    std::ofstream(config() / "com.ferrowyn.dev" / "location.txt") << "\u3000" << chosen.string() << "\n";
    const HarnessRun r = run({"invoke"}, "{\"cmd\":\"data_root\"}\n");
    ASSERT_EQ(r.lines.size(), 1u) << r.err;
    const Json reply = Json::parse(r.lines[0]);
    EXPECT_TRUE(fs::equivalent(reply["value"].get<std::string>(), chosen)) << r.lines[0];
    EXPECT_FALSE(fs::exists(home() / "Ferrowyn"));

    // A location that is no folder falls back to the profile folder.
    std::ofstream(config() / "com.ferrowyn.dev" / "location.txt") << (tmp.path() / "missing").string();
    const HarnessRun fallback = run({"invoke"}, "{\"cmd\":\"data_root\"}\n");
    ASSERT_EQ(fallback.lines.size(), 1u) << fallback.err;
    EXPECT_TRUE(fs::equivalent(Json::parse(fallback.lines[0])["value"].get<std::string>(), home() / "Ferrowyn"));
}

TEST_F(HarnessTest, StoreThatCannotOpenEndsWith101) {
    fs::create_directories(home());
    std::ofstream(home() / "Ferrowyn") << "a file where the folder belongs";
    const HarnessRun r = run({"invoke"}, "{\"cmd\":\"app_version\"}\n");
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(r.err.rfind("无法创建 Ferrowyn 数据目录: ", 0), 0u) << r.err;
}

TEST_F(HarnessTest, HelpDescribesTheProtocol) {
    const HarnessRun r = run({"--help"}, "");
    EXPECT_EQ(r.status, 0);
    std::string all;
    for (const auto& l : r.lines) all += l + "\n";
    for (const char* part : {"invoke", "\"cmd\"", "\"ok\": true", "\"event\"", "location.txt"}) {
        EXPECT_NE(all.find(part), std::string::npos) << part;
    }
    EXPECT_NE(run({"bogus"}, "").status, 0);
}

}  // namespace
}  // namespace fw
