#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "secret/secret_store.h"
#include "support/temp_dir.h"
#include "util/app_identity.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The harness in a fresh HOME and config folder, with the given extra
// environment; returns the reply of each call by id.
class HarnessRuns {
public:
    // This is the harness's config file under the XDG_CONFIG_HOME that run() sets, and it is the
    // same path for every run of one HarnessRuns.
    fs::path config_file() const { return tmp_.path() / "config" / kAppIdentifier / "ai.json"; }

    std::map<int, Json> run(const std::vector<std::pair<const char*, Json>>& calls,
                            std::map<std::string, std::string> env) {
        std::string input;
        int id = 0;
        // Ids restart at 1 on each call of run, so the first command's reply is always under key
        // 1.
        for (const auto& [cmd, args] : calls) input += Json{{"id", ++id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(tmp_.path() / "config");
        // These assignments override any values the caller passed, so the harness never uses the
        // real home, config or data folders.
        env["HOME"] = (tmp_.path() / "home").string();
        env["XDG_CONFIG_HOME"] = (tmp_.path() / "config").string();
        env["XDG_DATA_HOME"] = (tmp_.path() / "data").string();
        // Each run gets its own folder for its stream files, and last() returns the most recent
        // run's output.
        last_ = testing_support::run_child({FERROWYN_HARNESS_PATH, "invoke"}, env, input,
                                tmp_.path() / ("run" + std::to_string(++runs_)));
        std::map<int, Json> replies;
        std::istringstream lines(last_.out);
        for (std::string l; std::getline(lines, l);) {
            // Json::parse throws on a line that is not JSON, which fails the test; lines without
            // an id are skipped.
            const Json j = Json::parse(l);
            if (j.contains("id")) replies[j["id"].get<int>()] = j;
        }
        return replies;
    }
    const testing_support::ChildResult& last() const { return last_; }

private:
    TempDir tmp_;
    int runs_ = 0;
    testing_support::ChildResult last_;
};

// Everything except the key is fixed, so two configs from this function compare equal exactly when
// their keys do.
Json config_with_key(const std::string& key) {
    return {{"enabled", true},          {"provider", "deepseek"},
            {"deepseek_api_key", key},  {"deepseek_model", "deepseek-chat"},
            {"local_base_url", "http://localhost:11434/v1"}, {"local_model", "deepseek-r1:1.5b"}};
}

// Under CI (the CI variable set) the test command must provide the Secret
// Service, so a missing one fails the test there instead of skipping it.
bool missing_service_fails() {
    // Any non-empty value counts, such as CI=1 or CI=true.
    const char* ci = std::getenv("CI");
    return ci && *ci;
}

// Talks to the Secret Service of the D-Bus session that the test command sets
// up (scripts/test.sh); never to a desktop session's own keyring.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both variables come from the test command; without them the tests would reach whatever
        // keyring the session has, so they skip, or fail under CI, before touching the store.
        if (!std::getenv("FERROWYN_TEST_TMP") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            const char* why = "needs a Secret Service: no test D-Bus session with an unlocked keyring "
                              "(run through scripts/test.sh)";
            if (missing_service_fails()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        // A failed read means no service is reachable; this probe runs before the delete so that
        // an absent service skips the test instead of failing it.
        auto probe = secret_store_read();
        if (!probe.ok()) {
            if (missing_service_fails()) FAIL() << "needs a Secret Service: none reachable (" << probe.error() << ")";
            GTEST_SKIP() << "needs a Secret Service: none reachable (" << probe.error() << ")";
        }
        // Starting with no entry is what lets each test expect nullopt on its first read.
        ASSERT_TRUE(secret_store_delete().ok());
    }
    void TearDown() override { (void)secret_store_delete(); }
};

TEST_F(SecretServiceTest, EntryIsCreatedReplacedAndRemoved) {
    EXPECT_EQ(secret_store_read().value(), std::nullopt);
    // A key that is not ASCII checks that the text survives the round trip byte for byte.
    ASSERT_TRUE(secret_store_write("sk-first 密钥").ok());
    EXPECT_EQ(secret_store_read().value(), "sk-first 密钥");
    ASSERT_TRUE(secret_store_write("sk-second").ok());
    EXPECT_EQ(secret_store_read().value(), "sk-second");
    ASSERT_TRUE(secret_store_delete().ok());
    EXPECT_EQ(secret_store_read().value(), std::nullopt);
    EXPECT_TRUE(secret_store_delete().ok());  // no entry is no error
}

TEST_F(SecretServiceTest, KeySurvivesARestartAndAnEmptyKeyRemovesIt) {
    const std::string key = "sk-restart-7f3a9c";
    HarnessRuns h;
    const std::map<std::string, std::string> env = {{"FERROWYN_HARNESS_SECRETS", "secret-service"}};

    auto first = h.run({{"set_ai_config", {{"config", config_with_key(key)}}}}, env);
    ASSERT_TRUE(first[1]["ok"].get<bool>()) << h.last().out << h.last().err;
    // The key must appear neither in the harness's standard error nor in the config file, which
    // keeps an empty key in its place.
    EXPECT_EQ(h.last().err.find(key), std::string::npos);
    const std::string file = read_file(h.config_file()).value();
    EXPECT_EQ(file.find(key), std::string::npos);
    EXPECT_NE(file.find("\"deepseek_api_key\": \"\""), std::string::npos);
    // The harness, running as a separate process, wrote to the same store that this test process
    // reads.
    EXPECT_EQ(secret_store_read().value(), key);

    // A new process reads it back.
    auto second = h.run({{"get_ai_config", Json::object()}}, env);
    ASSERT_TRUE(second[1]["ok"].get<bool>()) << h.last().out;
    // The file holds an empty key, so a matching key in this reply must have come from the store.
    EXPECT_EQ(second[1]["value"], config_with_key(key));

    // Saving a config with an empty key removes the store entry instead of storing an empty
    // secret.
    auto third = h.run({{"set_ai_config", {{"config", config_with_key("")}}}}, env);
    ASSERT_TRUE(third[1]["ok"].get<bool>()) << h.last().out;
    EXPECT_EQ(secret_store_read().value(), std::nullopt);
    auto fourth = h.run({{"get_ai_config", Json::object()}}, env);
    EXPECT_EQ(fourth[1]["value"]["deepseek_api_key"], "");
}

// Runs wherever the tests run: a session bus that does not exist.
TEST(NoSecretServiceTest, LoadingSeesNoEntryAndSavingRepliesTheStoresText) {
    HarnessRuns h;
    // The bus address names a socket path that does not exist, so every store call fails.
    const std::map<std::string, std::string> env = {
        {"FERROWYN_HARNESS_SECRETS", "secret-service"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrowyn-test-bus"},
        {"DISPLAY", ""}};
    fs::create_directories(h.config_file().parent_path());
    const std::string before = "{\"enabled\": true, \"deepseek_api_key\": \"sk-from-file\"}";
    ASSERT_TRUE(write_file_atomic(h.config_file(), before).ok());

    const std::string key = "sk-no-service-5521";
    auto r = h.run({{"get_ai_config", Json::object()},
                    {"set_ai_config", {{"config", config_with_key(key)}}},
                    {"set_ai_config", {{"config", config_with_key("")}}}},
                   env);
    // Three replies show that the harness kept answering after the failed saves.
    ASSERT_EQ(r.size(), 3u) << h.last().out << h.last().err;
    ASSERT_TRUE(r[1]["ok"].get<bool>()) << r[1].dump();
    // With the store unreachable, loading returns the key written in the file.
    EXPECT_EQ(r[1]["value"]["deepseek_api_key"], "sk-from-file");
    EXPECT_EQ(r[1]["value"]["enabled"], true);
    for (int id : {2, 3}) {
        ASSERT_FALSE(r[id]["ok"].get<bool>()) << r[id].dump();
        const std::string e = r[id]["error"];
        EXPECT_FALSE(e.empty());
        // An error text must never contain the key that failed to be saved.
        EXPECT_EQ(e.find(key), std::string::npos) << e;
    }
    // Failed saves leave the file byte for byte as it was, including the key it holds.
    EXPECT_EQ(read_file(h.config_file()).value(), before);
    // The harness writes nothing at all to standard error in this run.
    EXPECT_EQ(h.last().err, "");
}

}  // namespace
}  // namespace fw
