/*
 * Checks the process-wide startup mark list. Marks keep their call order, and a once-mark is
 * recorded only the first time its name is seen. A mark given an explicit time keeps that time, an
 * over-long name is cut back to a whole UTF-8 character, and a full table drops any later marks.
 * The JSON form is read back and must hold the same entries, and the fixture clears the list
 * around every test so no test sees another's marks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "util/startup_marks.h"
#include "util/test_knobs.h"

namespace fw {
namespace {

class StartupMarksTest : public ::testing::Test {
protected:
    void SetUp() override { test_knobs::reset_startup_marks(); }
    void TearDown() override { test_knobs::reset_startup_marks(); }
};

TEST_F(StartupMarksTest, KeepsOrderTimesAndOnlyTheFirstOfARecurringStep) {
    const std::int64_t before = monotonic_ns();
    mark_startup("builder: run");
    mark_startup_once("served /index.html");
    // The 42 is stored as given rather than read from the clock, which is why index 2 is left out
    // of the before/after bounds and of the ordering check below.
    mark_startup_at("page: first-contentful-paint", 42);
    mark_startup_once("served /index.html");
    mark_startup("builder: run");  // plain marks may repeat
    const std::int64_t after = monotonic_ns();

    const auto marks = startup_marks();
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0].what, "builder: run");
    EXPECT_EQ(marks[1].what, "served /index.html");
    EXPECT_EQ(marks[2].what, "page: first-contentful-paint");
    EXPECT_EQ(marks[2].ns, 42);
    EXPECT_EQ(marks[3].what, "builder: run");
    for (std::size_t i : {0u, 1u, 3u}) {
        EXPECT_GE(marks[i].ns, before) << i;
        EXPECT_LE(marks[i].ns, after) << i;
    }
    EXPECT_LE(marks[0].ns, marks[1].ns);

    // The JSON form holds the same list.
    const auto json = nlohmann::json::parse(startup_marks_json());
    ASSERT_EQ(json["marks"].size(), marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(json["marks"][i]["what"], marks[i].what) << i;
        EXPECT_EQ(json["marks"][i]["ns"], marks[i].ns) << i;
    }
}

TEST_F(StartupMarksTest, LongNamesAreCutOnACharacterAndStillMatchTheirFirstMark) {
    std::string name = "a";
    for (int i = 0; i < 30; ++i) name += "想";  // 91 bytes; 63 falls inside a character
    mark_startup_once(name);
    mark_startup_once(name + " and more");  // the same once cut
    const auto marks = startup_marks();
    ASSERT_EQ(marks.size(), 1u);
    // Cutting at byte 63 would split the 21st ideograph, which spans bytes 61 to 63, so the kept
    // name backs off to 61 bytes: "a" plus 20 whole ideographs. The longer name cuts to the same
    // text and so counts as a repeat.
    EXPECT_EQ(marks[0].what, name.substr(0, 61));
    // Parsing without exceptions and checking is_discarded shows that the exported JSON stays well
    // formed after the cut.
    const auto json = nlohmann::json::parse(startup_marks_json(), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["marks"][0]["what"], name.substr(0, 61));
}

TEST_F(StartupMarksTest, AFullTableDropsLaterMarks) {
    for (std::size_t i = 0; i < kMarksKept + 5; ++i) mark_startup("step " + std::to_string(i));
    mark_startup_once("one more");
    const auto marks = startup_marks();
    ASSERT_EQ(marks.size(), kMarksKept);
    // The last kept entry is step kMarksKept - 1, so the earliest marks win and the once-mark that
    // comes after the table filled is dropped as well.
    EXPECT_EQ(marks.back().what, "step " + std::to_string(kMarksKept - 1));
}

}  // namespace
}  // namespace fw
