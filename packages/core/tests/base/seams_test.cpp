/*
 * Checks the switches with which a test makes file-system operations fail, stop or see another
 * time. The tests call injected_fault and unix_seconds directly, in the place of the code that
 * would ask, and look at the answer. An effect lasts as long as the scoped object that set it, so
 * lookups after a closing brace check that it is gone.
 */
#include "base/seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using seams::FsOp;

TEST(Seams, FaultsMatchOperationPathSkipAndCount) {
    struct Case {
        const char* name;
        std::string path_part;
        int skip;
        int times;
        std::vector<std::pair<FsOp, std::string>> calls;
        std::vector<int> expected;  // errno given to each call, 0 for none
    };
    const Case cases[] = {
        {"every call of the operation",
         "",
         0,
         -1,
         {{FsOp::fsync, "/a"}, {FsOp::fsync, "/b"}, {FsOp::write, "/a"}},
         {EIO, EIO, 0}},
        {"only matching paths", "cache", 0, -1, {{FsOp::fsync, "/d/cache.json"}, {FsOp::fsync, "/d/other"}}, {EIO, 0}},
        {"after skipped calls",
         "",
         2,
         -1,
         {{FsOp::fsync, "/a"}, {FsOp::fsync, "/a"}, {FsOp::fsync, "/a"}},
         {0, 0, EIO}},
        {"a limited number of times", "", 0, 1, {{FsOp::fsync, "/a"}, {FsOp::fsync, "/a"}}, {EIO, 0}},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so hits() starts at zero. With skip 2, three matching calls
        // give 0, 0, EIO and count one hit: skipped calls are not hits.
        seams::ScopedFault fault(FsOp::fsync, EIO, c.path_part, c.skip, c.times);
        std::vector<int> got;
        for (const auto& [op, path] : c.calls) got.push_back(seams::injected_fault(op, path));
        EXPECT_EQ(got, c.expected) << c.name;
        int failed = 0;
        for (int e : c.expected) failed += e != 0;
        EXPECT_EQ(fault.hits(), failed) << c.name;
    }
    EXPECT_EQ(seams::injected_fault(FsOp::fsync, "/a"), 0) << "a fault outlived its scope";
}

TEST(Seams, AHoldKeepsMatchingCallsUntilReleased) {
    std::atomic<bool> passed{false};
    std::thread other;
    {
        seams::ScopedHold hold(FsOp::open, "/photos/a");
        EXPECT_FALSE(hold.wait_held(std::chrono::milliseconds(1)));
        EXPECT_EQ(seams::injected_fault(FsOp::open, "/photos/b"), 0);  // another path goes on
        EXPECT_EQ(seams::injected_fault(FsOp::read, "/photos/a"), 0);  // another operation too
        // The path contains "/photos/a", so the call blocks; it needs a thread of its own to leave
        // this one free to release it.
        other = std::thread([&] {
            EXPECT_EQ(seams::injected_fault(FsOp::open, "/photos/a.jpg"), 0);
            passed = true;
        });
        // From here on the thread is known to sit in the call; before this, passed could be false
        // just because it had not started.
        ASSERT_TRUE(hold.wait_held(std::chrono::seconds(60)));
        EXPECT_FALSE(passed);
        hold.release();
        other.join();
        EXPECT_TRUE(passed);
        EXPECT_EQ(seams::injected_fault(FsOp::open, "/photos/a.jpg"), 0);  // released for good
    }
}

TEST(Seams, ClockIsTheSystemClockUnlessATestSetsOne) {
    {
        seams::ScopedClock fixed(951'782'400);
        EXPECT_EQ(seams::unix_seconds(), 951'782'400);
        // The newer clock wins while fixed still lives. -1.5 s must floor to -2, where a
        // truncating cast gives -1.
        seams::ScopedClock before_1970([] { return seams::SystemTime(std::chrono::milliseconds(-1500)); });
        EXPECT_EQ(seams::unix_seconds(), -2) << "whole seconds round down";
    }
    auto system =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(seams::unix_seconds()), static_cast<double>(system), 2.0);
}

}  // namespace
