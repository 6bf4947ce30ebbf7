#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "main/lock.h"
#include "support/store_fixture.h"
#include "util/fs.h"

namespace fw {
namespace {

namespace fs = std::filesystem;

TEST(LockDigest, Sha256OfTheTextAsLowerHex) {
    EXPECT_EQ(password_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(password_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string out = "x";
    hex_lower(std::string("\x00\x0f\xa0\xff", 4), out);
    EXPECT_EQ(out, "x000fa0ff");
}

class LockCommands : public StoreFixture {
protected:
    fs::path hash_file() const { return config_dir / "lock.hash"; }
    std::string hash_content() const {
        auto r = read_file(hash_file());
        return r.ok() ? *r : "<missing>";
    }
    void write_hash(const std::string& content) {
        fs::create_directories(config_dir);
        ASSERT_TRUE(write_file_atomic(hash_file(), content).ok());
    }
    std::int64_t new_asset(const std::string& name) { return ok("create_asset", {{"name", name}})["id"]; }
    Json asset(std::int64_t id) {
        for (const auto& a : ok("list_assets")) {
            if (a["id"] == id) return a;
        }
        return nullptr;
    }
};

TEST_F(LockCommands, PasswordStateTable) {
    // No password: nothing verifies, any current is ignored when setting.
    EXPECT_EQ(ok("lock_has_password"), false);
    EXPECT_EQ(ok("verify_lock", {{"pw", ""}}), false);
    EXPECT_EQ(ok("verify_lock", {{"pw", "pw"}}), false);
    EXPECT_EQ(ok("set_lock_password", {{"new", " \tpw\u3000"}, {"current", "wrong"}}), nullptr);

    // Stored as the digest of the trimmed password, nothing else.
    EXPECT_EQ(hash_content(), password_digest("pw"));
    EXPECT_EQ(hash_content().size(), 64u);
    EXPECT_EQ(hash_content().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ok("lock_has_password"), true);
    EXPECT_EQ(ok("verify_lock", {{"pw", "pw"}}), true);
    EXPECT_EQ(ok("verify_lock", {{"pw", "\n pw  "}}), true);
    EXPECT_EQ(ok("verify_lock", {{"pw", "PW"}}), false);
    EXPECT_EQ(ok("verify_lock", {{"pw", "p w"}}), false);

    // With a password set, the current one must match; null and absent count as empty.
    EXPECT_EQ(fails("set_lock_password", {{"new", "next"}, {"current", nullptr}}), "当前密码不正确");
    EXPECT_EQ(fails("set_lock_password", {{"new", "next"}}), "当前密码不正确");
    EXPECT_EQ(fails("set_lock_password", {{"new", "next"}, {"current", "PW"}}), "当前密码不正确");
    // A blank new password is reported first, even with a wrong current one.
    EXPECT_EQ(fails("set_lock_password", {{"new", " \u3000 "}, {"current", "wrong"}}), "密码不能为空");
    EXPECT_EQ(fails("set_lock_password", {{"new", ""}, {"current", "pw"}}), "密码不能为空");
    EXPECT_EQ(hash_content(), password_digest("pw"));

    // Changing it: the old password no longer opens anything.
    EXPECT_EQ(ok("set_lock_password", {{"new", "next"}, {"current", " pw "}}), nullptr);
    EXPECT_EQ(ok("verify_lock", {{"pw", "next"}}), true);
    EXPECT_EQ(ok("verify_lock", {{"pw", "pw"}}), false);
}

TEST_F(LockCommands, StoredContentThatIsNotADigest) {
    struct Case {
        std::string content;
        bool has_password;
    };
    const std::string upper = [] {
        std::string d = password_digest("pw");
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return d;
    }();
    const Case cases[] = {
        {"", false},
        {" \t\r\n\u3000", false},
        {"\xFF\xFE", false},      // not UTF-8
        {upper, true},            // a password nothing matches
        {"garbage", true},
    };
    for (const auto& c : cases) {
        write_hash(c.content);
        EXPECT_EQ(ok("lock_has_password"), c.has_password) << c.content;
        EXPECT_EQ(ok("verify_lock", {{"pw", "pw"}}), false) << c.content;
        if (c.has_password) {
            EXPECT_EQ(fails("set_lock_password", {{"new", "x"}, {"current", "pw"}}), "当前密码不正确");
            EXPECT_EQ(fails("set_lock_password", {{"new", "x"}, {"current", c.content}}), "当前密码不正确");
        }
    }
    // A digest with a line break after it is read trimmed.
    write_hash(password_digest("pw") + "\r\n");
    EXPECT_EQ(ok("verify_lock", {{"pw", "pw"}}), true);

    // Only a reset gets out of an unmatchable password.
    write_hash("garbage");
    EXPECT_EQ(ok("reset_lock"), nullptr);
    EXPECT_FALSE(fs::exists(hash_file()));
    EXPECT_EQ(ok("lock_has_password"), false);
}

TEST_F(LockCommands, FlagsAreIndependentOfThePassword) {
    const std::int64_t a = new_asset("a");
    const std::int64_t b = new_asset("b");
    const std::string updated = asset(a)["updated_at"];

    // Locking needs no password and does not touch updated_at; an unknown id is no error.
    EXPECT_EQ(ok("set_asset_locked", {{"id", a}, {"locked", true}}), nullptr);
    EXPECT_EQ(ok("set_asset_locked", {{"id", 987654}, {"locked", true}}), nullptr);
    EXPECT_EQ(asset(a)["locked"], true);
    EXPECT_EQ(asset(b)["locked"], false);
    EXPECT_EQ(asset(a)["updated_at"], updated);

    // Setting and changing the password keeps every flag.
    ok("set_lock_password", {{"new", "one"}});
    ok("set_asset_locked", {{"id", b}, {"locked", true}});
    ok("set_lock_password", {{"new", "two"}, {"current", "one"}});
    EXPECT_EQ(asset(a)["locked"], true);
    EXPECT_EQ(asset(b)["locked"], true);

    EXPECT_EQ(ok("set_asset_locked", {{"id", b}, {"locked", false}}), nullptr);
    EXPECT_EQ(asset(b)["locked"], false);

    // Reset removes the password and releases every asset, asking for nothing.
    ok("set_asset_locked", {{"id", b}, {"locked", true}});
    EXPECT_EQ(ok("reset_lock"), nullptr);
    EXPECT_EQ(ok("lock_has_password"), false);
    EXPECT_EQ(asset(a)["locked"], false);
    EXPECT_EQ(asset(b)["locked"], false);
    EXPECT_EQ(asset(a)["updated_at"], updated);
    // Again with no password set.
    ok("set_asset_locked", {{"id", a}, {"locked", true}});
    EXPECT_EQ(ok("reset_lock"), nullptr);
    EXPECT_EQ(asset(a)["locked"], false);

    EXPECT_NE(fails("set_asset_locked", {{"id", a}, {"locked", 1}}).find("locked"), std::string::npos);
    EXPECT_NE(fails("set_asset_locked", {{"locked", true}}).find("id"), std::string::npos);
}

TEST_F(LockCommands, UnresolvableConfigFolder) {
    const std::int64_t a = new_asset("a");
    ok("set_asset_locked", {{"id", a}, {"locked", true}});
    write_hash(password_digest("pw"));
    app->config_dir_error = "no config folder";

    EXPECT_EQ(ok("lock_has_password"), false);
    EXPECT_EQ(ok("verify_lock", {{"pw", "pw"}}), false);
    EXPECT_EQ(fails("set_lock_password", {{"new", " "}}), "密码不能为空");
    EXPECT_EQ(fails("set_lock_password", {{"new", "x"}, {"current", "wrong"}}), "无法写入配置");
    EXPECT_EQ(ok("reset_lock"), nullptr);
    EXPECT_EQ(asset(a)["locked"], false);
    EXPECT_EQ(hash_content(), password_digest("pw"));  // the file was out of reach
}

TEST_F(LockCommands, WriteFailureGivesTheFileSystemText) {
    // The config folder's place is taken by a file: creation fails quietly,
    // the write then fails with the system's text.
    fs::create_directories(config_dir.parent_path());
    ASSERT_TRUE(write_file_atomic(config_dir, "a file").ok());
    EXPECT_EQ(fails("set_lock_password", {{"new", "x"}}), "Not a directory (os error 20)");
}

TEST_F(LockCommands, PoisonedDatabaseLock) {
    const std::int64_t a = new_asset("a");
    write_hash(password_digest("pw"));
    try {
        auto guard = db->lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(fails("set_asset_locked", {{"id", a}, {"locked", true}}), kPoisonedText);
    EXPECT_EQ(fails("reset_lock"), kPoisonedText);
    // The password is gone all the same.
    EXPECT_FALSE(fs::exists(hash_file()));
    EXPECT_EQ(ok("lock_has_password"), false);
}

}  // namespace
}  // namespace fw
