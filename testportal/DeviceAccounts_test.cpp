// The test portal's devices and folders as the program keeps them between
// runs: what save writes, load reads back the same; text it did not write
// is refused and changes nothing.

#include <gtest/gtest.h>

#include <string>

#include "testportal/DeviceAccounts.h"

using testportal::DeviceAccounts;

namespace {

const std::string kSaved =
    "next\t3\t102\n"
    "device\tdevice1\tdemo\tsecret-1-xyzzy\t7001\t00:1A:2B:3C:4D:5E\n"
    "device\tdevice2\tuser%09with%0Atab%25\t\t7002\t\n"
    "folder\tdevice1\t100\t2\tyo/Azfr==\t0m1BbA==\t3f6eed03\n"
    "folder\tdevice2\t101\t0\t\t\t\n";

}  // namespace

TEST(DeviceAccountsState, WhatIsSavedLoadsBackTheSame) {
    DeviceAccounts accounts;
    ASSERT_TRUE(accounts.load(kSaved));
    EXPECT_EQ(accounts.save(), kSaved);
    ASSERT_EQ(accounts.devices().size(), 2u);
    EXPECT_EQ(accounts.devices()[1].user, "user\twith\ntab%");
    EXPECT_EQ(accounts.devices()[0].uid, 7001);
    DeviceAccounts::Folder f;
    ASSERT_TRUE(accounts.folder("device1", f));
    EXPECT_EQ(f.id, 100);
    EXPECT_EQ(f.encryptionMode, 2);
    EXPECT_EQ(f.checkCode, "3f6eed03");

    DeviceAccounts empty;
    EXPECT_TRUE(empty.load(""));
    EXPECT_EQ(empty.save(), "next\t1\t100\n");
}

TEST(DeviceAccountsState, TextItDidNotWriteIsRefused) {
    const char* bad[] = {
        "next\t3\t102",                                  // no end of line
        "next\t3\n",                                     // a field short
        "next\tx\t102\n",                                // not a number
        "next\t-1\t102\n",                               // signed
        "next\t99999999999999999999\t1\n",               // too large
        "device\t\tdemo\ts\t1\tm\n",                     // no name
        "device\td\tdemo\ts\t1\n",                       // a field short
        "device\td\tde%4\ts\t1\tm\n",                    // a cut escape
        "device\td\tde%zz\ts\t1\tm\n",                   // not hex
        "folder\td\t100\t3\t\t\t\n",                     // no such mode
        "folder\td\t100\t2\t\t\n",                       // a field short
        "other\t1\n",                                    // unknown line
        "\n",                                            // empty line
    };
    for (const char* text : bad) {
        DeviceAccounts accounts;
        ASSERT_TRUE(accounts.load(kSaved));
        EXPECT_FALSE(accounts.load(text)) << text;
        EXPECT_EQ(accounts.save(), kSaved) << text;
    }
}
