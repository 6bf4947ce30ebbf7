// The tasks at the program's end (drop_task_replies, wait_for_tasks with a
// bound). Dropping the replies lasts for the rest of the process, so each
// case runs in a child process of its own (a death test that must exit 0).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/store_fixture.h"

namespace fw {
namespace {

using namespace std::chrono_literals;

class TaskEndTest : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }

    // Starts ai_suggest, a task command, counting its replies in `replies`.
    void start_suggest(std::atomic<int>& replies) {
        ASSERT_TRUE(dispatch_command(
            "ai_suggest", {{"content", "x"}, {"assets", Json::array()}},
            [&replies](bool, SharedText) { ++replies; }, app.get(), &state));
    }
};

[[noreturn]] void fail_child(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST_F(TaskEndTest, RepliesStopOnceTheEndHasBegunAndTheWaitIsBounded) {
    EXPECT_EXIT(
        {
            // Before the end: a task answers as ever.
            std::atomic<int> before{0};
            start_suggest(before);
            if (!wait_for_tasks() || before != 1) fail_child("a task before the end did not answer once");

            // A task held in its first step (reading the settings from the
            // application handle, whose lock the test holds) while the end begins.
            std::atomic<int> held{0};
            std::unique_lock<std::recursive_mutex> busy(app->mu);
            start_suggest(held);
            drop_task_replies();
            if (wait_for_tasks(200ms)) fail_child("the wait ended while a task was still running");
            // A task started after the end has begun sends nothing either.
            std::atomic<int> after{0};
            start_suggest(after);
            busy.unlock();
            if (!wait_for_tasks()) fail_child("the tasks did not end");
            if (held != 0 || after != 0) fail_child("a task replied after the end had begun");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fw
