// SPDX-License-Identifier: Apache-2.0
// build/bin/kvb's option values that the host library's rules govern:
// --max-pixels and --row-order refuse anything else, with the rule in words.
#include "tool_support.h"

#include <gtest/gtest.h>

namespace {

using namespace tooltest;

// Each malformed limit is tried with the three commands that take the option, so they must share
// one rule. 18446744073709551616 is 2^64, one past the largest value, and 1e3 checks that exponent
// notation is not read as 1000.
TEST(Options, MaxPixelsTakesWholeNumbersFromZeroToTwoToThe64MinusOne) {
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    // decode and verify need a KVB file that is sound, so that a refusal below can only come from
    // the option.
    ASSERT_EQ(runKvb({"encode", d + "p.pbm", d + "p.kvb"}).status, 0);
    for (const std::string limit :
         {"-1", "-5", "", "18446744073709551616", "100000000000000000000000", "1e3"}) {
        for (const std::string command : {"encode", "decode", "verify"}) {
            SCOPED_TRACE(command + " --max-pixels '" + limit + "'");
            std::vector<std::string> args{command, "--max-pixels", limit};
            if (command == "encode") {
                args.insert(args.end(), {d + "p.pbm", d + "out.kvb"});
            } else if (command == "decode") {
                args.insert(args.end(), {d + "p.kvb", d + "out.pbm"});
            } else {
                args.push_back(d + "p.kvb");
            }
            const Outcome run = runKvb(args);
            EXPECT_EQ(run.status, 2) << run.err;
            EXPECT_TRUE(contains(run.err,
                                 "kvb: --max-pixels: must be a whole number from 0 (no limit) to "
                                 "18446744073709551615, not '" +
                                     limit + "'"))
                << run.err;
        }
    }
    // Both ends of the range are accepted: 2^64 - 1 itself, and 0, which means no limit rather
    // than a limit of no pixels.
    EXPECT_EQ(runKvb({"verify", "--max-pixels", "18446744073709551615", d + "p.kvb"}).status, 0);
    EXPECT_EQ(runKvb({"verify", "--max-pixels", "0", d + "p.kvb"}).status, 0);
}

// 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, a valid code, so the refusal shows
// that the value is checked before any narrowing.
TEST(Options, RowOrderIsOneOrFour) {
    TempDir dir;
    const std::string d = dir.path().string() + "/";
    writeFile(dir / "p.pbm", pbmP4(testPicture()));
    for (const std::string code : {"0", "2", "3", "5", "-1", "x", "4294967297"}) {
        SCOPED_TRACE(code);
        const Outcome run = runKvb({"encode", "--row-order", code, d + "p.pbm", d + "out.kvb"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "kvb: --row-order: " + code +
                                          " is not a row-order code: 1 (top row first) or 4"))
            << run.err;
    }
    // This must succeed before info runs, because info reads back the code from the file written
    // here.
    ASSERT_EQ(runKvb({"encode", "--row-order", "4", d + "p.pbm", d + "out.kvb"}).status, 0);
    EXPECT_TRUE(contains(runKvb({"info", d + "out.kvb"}).out, "row order:   4"));
}

}  // namespace
