/*
 * Tests how the global hotkey for the capture window is chosen at start-up, changed by set_hotkey,
 * reported by active_hotkey and acted on when pressed. Start-up takes the saved, trimmed
 * accelerator if it is free and otherwise the first free default, and never writes the file.
 * set_hotkey trims, swaps the registration, saves, and puts the old hotkey back when the new one
 * is refused. The shared hotkey holder is set directly, and one test makes it fail to show
 * active_hotkey turning null while registration and saving go on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "main/hotkey.h"
#include "support/store_fixture.h"
#include "util/fs.h"

namespace fw {
namespace {

// Adds helpers to write and read the saved hotkey file in the config folder.
class HotkeyTest : public StoreFixture {
protected:
    // The file start-up reads and set_hotkey writes.
    std::filesystem::path hotkey_file() const { return config_dir / "hotkey.txt"; }
    // Writes the text byte for byte in binary mode, creating the config folder first so the write
    // works when the folder does not exist yet.
    void save(const std::string& text) {
        std::filesystem::create_directories(config_dir);
        std::ofstream(hotkey_file(), std::ios::binary) << text;
    }
    // Gives "<missing>" when the file cannot be read, so tests can check that nothing was written.
    std::string saved() const {
        auto r = read_file(hotkey_file());
        return r.ok() ? *r : "<missing>";
    }
};

// Table-driven: saved text is trimmed, including U+3000, and used only when free; the "first two
// defaults taken" case falls through to the third default, CmdOrCtrl+Alt+G; blank or non-UTF-8
// text counts as no saved hotkey.
TEST_F(HotkeyTest, StartupTakesSavedThenFirstFreeDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::set<std::string> taken;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no file, all free", std::nullopt, {}, "CmdOrCtrl+Alt+Space"},
        {"saved free, trimmed", " \u3000CmdOrCtrl+Shift+K\n", {}, "CmdOrCtrl+Shift+K"},
        {"saved taken", "CmdOrCtrl+Shift+K", {"CmdOrCtrl+Shift+K"}, "CmdOrCtrl+Alt+Space"},
        {"blank file", " \n\t", {}, "CmdOrCtrl+Alt+Space"},
        {"first two defaults taken", std::nullopt,
         {"CmdOrCtrl+Alt+Space", "CmdOrCtrl+Shift+Space"}, "CmdOrCtrl+Alt+G"},
        {"not utf-8", std::string("\xff\xfe"), {}, "CmdOrCtrl+Alt+Space"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handle for each case, so one case's registrations do not carry into the next.
        TestAppHandle handle(config_dir);
        // Removes what an earlier case saved, so each case starts from its own file or none.
        std::filesystem::remove(hotkey_file());
        if (c.file) save(*c.file);
        // Hotkeys held by other programs; registering any of these fails.
        handle.taken_hotkeys = c.taken;
        EXPECT_EQ(register_startup_hotkey(handle), c.expected);
        // Start-up never rewrites the saved file.
        EXPECT_EQ(saved(), c.file ? *c.file : "<missing>");
    }
}

// With every default taken, start-up gives up with no hotkey and writes exactly one line to
// stderr.
TEST_F(HotkeyTest, StartupWithEveryCandidateTakenWritesOneLine) {
    TestAppHandle handle(config_dir);
    for (const char* d : DEFAULT_HOTKEYS) handle.taken_hotkeys.insert(d);
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_startup_hotkey(handle), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "全局热键候选全部被占用，捕捉小窗热键未启用\n");
}

// Surrounding whitespace and the newline are trimmed before registering; the old accelerator is
// unregistered, so only the new one stays registered.
TEST_F(HotkeyTest, SetHotkeyTrimsRegistersAndSaves) {
    hotkey.set("CmdOrCtrl+Alt+Space");
    app->registered_hotkeys.insert("CmdOrCtrl+Alt+Space");
    EXPECT_TRUE(ok("set_hotkey", {{"accel", "  CmdOrCtrl+Shift+G \n"}}).is_null());
    EXPECT_EQ(ok("active_hotkey"), "CmdOrCtrl+Shift+G");
    EXPECT_EQ(saved(), "CmdOrCtrl+Shift+G");
    EXPECT_EQ(app->registered_hotkeys, (std::set<std::string>{"CmdOrCtrl+Shift+G"}));
}

// A refused accelerator leaves the old one active and registered and writes no file.
TEST_F(HotkeyTest, SetHotkeyFailureRestoresTheOldOne) {
    hotkey.set("CmdOrCtrl+Alt+Space");
    app->registered_hotkeys.insert("CmdOrCtrl+Alt+Space");
    app->taken_hotkeys.insert("CmdOrCtrl+Alt+J");
    const std::string e = fails("set_hotkey", {{"accel", "CmdOrCtrl+Alt+J"}});
    // rfind at position 0 checks that the text starts with the refusal prefix.
    EXPECT_EQ(e.rfind("热键被占用或无效：", 0), 0u) << e;
    // The prefix is followed by the service's own reason, so the text is longer than the prefix.
    EXPECT_NE(e.size(), std::string("热键被占用或无效：").size());
    EXPECT_EQ(ok("active_hotkey"), "CmdOrCtrl+Alt+Space");
    EXPECT_EQ(app->registered_hotkeys, (std::set<std::string>{"CmdOrCtrl+Alt+Space"}));
    EXPECT_EQ(saved(), "<missing>");

    // An unparsable accelerator is refused with the same prefix.
    const std::string bad = fails("set_hotkey", {{"accel", "Ctrl+Nope+"}});
    EXPECT_EQ(bad.rfind("热键被占用或无效：", 0), 0u) << bad;
    EXPECT_EQ(ok("active_hotkey"), "CmdOrCtrl+Alt+Space");
}

// Blank text is refused before the hotkey service is touched. Setting the current accelerator
// again still unregisters and then registers it, in that order.
TEST_F(HotkeyTest, SetHotkeyRefusalsAndSameAccelerator) {
    EXPECT_EQ(fails("set_hotkey", {{"accel", " \u3000 "}}), "无效的热键");
    EXPECT_TRUE(app->hotkey_log.empty());

    hotkey.set("CmdOrCtrl+Alt+Space");
    app->registered_hotkeys.insert("CmdOrCtrl+Alt+Space");
    EXPECT_TRUE(ok("set_hotkey", {{"accel", "CmdOrCtrl+Alt+Space"}}).is_null());
    EXPECT_EQ(app->hotkey_log, (std::vector<std::string>{"unregister CmdOrCtrl+Alt+Space",
                                                          "register CmdOrCtrl+Alt+Space"}));
}

// The test handle checks hotkeys with the program's own parser and refuses
// them with the hotkey service's texts: what the program takes, set_hotkey
// takes and saves here too, and what it refuses is never saved.
TEST_F(HotkeyTest, SetHotkeyTakesWhatTheProgramsParserTakes) {
    struct Case {
        const char* accel;
        const char* error;  // null: taken and saved
    };
    const Case cases[] = {
        {"ctrl+alt+k", nullptr},
        {"Option+Shift+K", nullptr},
        {"CmdOrCtrl+Alt+ArrowUp", nullptr},
        {"CmdOrCtrl+F99", "热键被占用或无效：Couldn't recognize \"F99\" as a valid key"},
        {"Hyper+K", "热键被占用或无效：Couldn't recognize \"Hyper\" as a valid modifier"},
        {"Ctrl+Shift+J", "热键被占用或无效：the hotkey \"Ctrl+Shift+J\" is held by another program"},
    };
    // Held by another program under another spelling of the same keys.
    app->taken_hotkeys.insert("CmdOrCtrl+Shift+J");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accel);
        // Removes the file so that saved() shows only this case's write.
        std::filesystem::remove(hotkey_file());
        if (c.error) {
            EXPECT_EQ(fails("set_hotkey", {{"accel", c.accel}}), c.error);
            EXPECT_EQ(saved(), "<missing>");
        } else {
            EXPECT_TRUE(ok("set_hotkey", {{"accel", c.accel}}).is_null());
            EXPECT_EQ(saved(), c.accel);
            EXPECT_EQ(ok("active_hotkey"), c.accel);
        }
    }
}

TEST_F(HotkeyTest, ActiveHotkeyIsNullWhenNoneOrPoisoned) {
    EXPECT_TRUE(ok("active_hotkey").is_null());
    hotkey.set("CmdOrCtrl+Alt+G");
    EXPECT_EQ(ok("active_hotkey"), "CmdOrCtrl+Alt+G");
    // A holder that ends abnormally marks the lock failed.
    EXPECT_THROW(hotkey.replace([]() -> std::optional<std::string> { throw std::runtime_error("ended"); }),
                 std::runtime_error);
    // Once the holder has failed, active_hotkey answers null instead of a value.
    EXPECT_TRUE(ok("active_hotkey").is_null());
    // A replacement is skipped, but the registration and the file still happen.
    EXPECT_TRUE(ok("set_hotkey", {{"accel", "CmdOrCtrl+Alt+J"}}).is_null());
    EXPECT_TRUE(ok("active_hotkey").is_null());
    EXPECT_EQ(saved(), "CmdOrCtrl+Alt+J");
}

// A config folder that cannot be written does not stop the registration or the change of the
// active hotkey.
TEST_F(HotkeyTest, UnwritableConfigFolderStillRegisters) {
    app->config_dir_error = "no config folder";
    EXPECT_TRUE(ok("set_hotkey", {{"accel", "CmdOrCtrl+Alt+G"}}).is_null());
    EXPECT_EQ(ok("active_hotkey"), "CmdOrCtrl+Alt+G");
}

// Only presses, with the flag true, toggle the window. Traced: release leaves it hidden, press
// shows it, release leaves it shown, press hides it.
TEST_F(HotkeyTest, PressTogglesReleaseDoesNothing) {
    auto& quick = app->windows["quickcapture"];
    on_global_shortcut(*app, "CmdOrCtrl+Alt+Space", false);
    EXPECT_FALSE(quick.visible);
    on_global_shortcut(*app, "CmdOrCtrl+Alt+Space", true);
    EXPECT_TRUE(quick.visible);
    on_global_shortcut(*app, "CmdOrCtrl+Alt+Space", false);
    EXPECT_TRUE(quick.visible);
    on_global_shortcut(*app, "CmdOrCtrl+Alt+Space", true);
    EXPECT_FALSE(quick.visible);
}

}  // namespace
}  // namespace fw
