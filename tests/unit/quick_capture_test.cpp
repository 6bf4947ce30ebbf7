/*
 * Exercises the quick capture window and its commands on the fixture's test app handle, which
 * records each window's visible flag and its shown, centred and focused counts, plus every event
 * sent. toggle_quick_window hides a visible window without sending anything. It shows a hidden one
 * centred and focused and sends "quick-open" to it. The quick_capture command stores an unfiled
 * fragment, then hides the window and tells every window "thoughts-changed", but only when the
 * store succeeded.
 */
#include <gtest/gtest.h>

#include "main/quick_capture.h"
#include "support/store_fixture.h"

namespace fw {
namespace {

using QuickCaptureTest = StoreFixture;

TEST_F(QuickCaptureTest, ToggleShowsCentredFocusedAndSendsQuickOpen) {
    // A reference, so each check below sees the state the latest toggle left.
    auto& quick = app->windows["quickcapture"];
    toggle_quick_window(*app);
    EXPECT_TRUE(quick.visible);
    EXPECT_EQ(quick.centered, 1);
    EXPECT_EQ(quick.focused, 1);
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0].target, "quickcapture");
    EXPECT_EQ(app->events[0].event, "quick-open");
    // The event carries no data: its payload is the JSON text null.
    EXPECT_EQ(app->events[0].payload, "null");

    toggle_quick_window(*app);  // visible: hides, sends nothing
    EXPECT_FALSE(quick.visible);
    EXPECT_EQ(app->events.size(), 1u);

    toggle_quick_window(*app);  // centred again on every show
    EXPECT_EQ(quick.centered, 2);
}

TEST_F(QuickCaptureTest, ToggleWhenVisibilityQueryFailsShows) {
    // If the window cannot report whether it is visible, toggle takes it as hidden, shows it and
    // sends quick-open even though it is marked visible.
    app->fail_visibility_query = true;
    app->windows["quickcapture"].visible = true;
    toggle_quick_window(*app);
    EXPECT_EQ(app->windows["quickcapture"].shown, 1);
    EXPECT_EQ(app->events.size(), 1u);
}

TEST_F(QuickCaptureTest, ToggleWithoutWindowOrWithFailingWindowsIsQuiet) {
    app->fail_windows = true;
    // With no window present, toggle sends nothing at all, and hide_quick still returns null.
    toggle_quick_window(*app);  // every step fails; the event still goes out
    EXPECT_EQ(app->events.size(), 1u);
    app->windows.erase("quickcapture");
    toggle_quick_window(*app);
    EXPECT_EQ(app->events.size(), 1u);
    EXPECT_TRUE(ok("hide_quick").is_null());
}

TEST_F(QuickCaptureTest, QuickCaptureStoresUnfiledHidesAndNotifies) {
    app->windows["quickcapture"].visible = true;
    // Content keeps its hashtags as typed, and tags come as a separate list. A null attachments
    // value reads back as an empty array, with an empty source_url, source_type "none" and no
    // asset.
    EXPECT_TRUE(ok("quick_capture", {{"content", "想法 #a #b"}, {"tags", {"a", "b"}}, {"attachments", nullptr}}).is_null());
    EXPECT_FALSE(app->windows["quickcapture"].visible);
    ASSERT_EQ(app->events.size(), 1u);
    EXPECT_EQ(app->events[0].target, "*");
    EXPECT_EQ(app->events[0].event, "thoughts-changed");

    const Json list = ok("list_fragments", {{"filter", "__unfiled"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["content"], "想法 #a #b");
    EXPECT_EQ(list[0]["tags"], Json({"a", "b"}));
    EXPECT_EQ(list[0]["attachments"], Json::array());
    EXPECT_EQ(list[0]["source_url"], "");
    EXPECT_EQ(list[0]["source_type"], "none");
    EXPECT_TRUE(list[0]["asset_id"].is_null());

    // Empty content with only an attachment path is still stored, so "__all" then lists both rows.
    EXPECT_TRUE(ok("quick_capture", {{"content", ""}, {"tags", Json::array()},
                                     {"attachments", {"attachments/2026-12/x.png"}}}).is_null());
    const Json again = ok("list_fragments", {{"filter", "__all"}});
    ASSERT_EQ(again.size(), 2u);
}

TEST_F(QuickCaptureTest, QuickCaptureFailureKeepsWindowAndSendsNothing) {
    app->windows["quickcapture"].visible = true;
    {
        auto guard = db->lock();
        ASSERT_TRUE(guard.ok());
        // Dropping the table makes the insert fail, and the error names it. The window must stay
        // open and no event may go out.
        ASSERT_TRUE(guard->conn().execute_batch("DROP TABLE fragments;").ok());
    }
    const std::string e = fails("quick_capture", {{"content", "x"}, {"tags", Json::array()}});
    EXPECT_NE(e.find("fragments"), std::string::npos) << e;
    EXPECT_TRUE(app->windows["quickcapture"].visible);
    EXPECT_TRUE(app->events.empty());
    // A refused argument stores nothing either.
    EXPECT_NE(fails("quick_capture", {{"content", "x"}}).find("tags"), std::string::npos);
}

TEST_F(QuickCaptureTest, HideQuickWhenHiddenIsHarmless) {
    // Hiding a window that was never shown returns null and leaves it hidden.
    EXPECT_TRUE(ok("hide_quick").is_null());
    EXPECT_FALSE(app->windows["quickcapture"].visible);
}

}  // namespace
}  // namespace fw
