#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace fw {
namespace {

using DispatcherTest = StoreFixture;

TEST_F(DispatcherTest, AppVersionIgnoresArguments) {
    EXPECT_EQ(ok("app_version"), "0.1.5");
    EXPECT_EQ(ok("app_version", Json{{"x", 1}, {"state", "s"}}), "0.1.5");
}

}  // namespace
}  // namespace fw
