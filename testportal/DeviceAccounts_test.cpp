// The test portal's devices and folders as the program keeps them between
// runs: what save writes, load reads back the same; text it did not write
// is refused and changes nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testportal/DeviceAccounts.h"
#include "testportal/DeviceRefusals.h"
#include "testsupport/TempDir.h"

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

namespace {

testportal::AapiAnswer post(DeviceAccounts& accounts, const std::string& uri, const std::string& command,
                            const std::string& params) {
    testportal::AapiRequest r;
    r.method = 3;
    r.uri = uri;
    r.body = "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>" + command +
             "</val></att><att id=\"param\"><obj>" + params + "</obj></att></obj>";
    return accounts.handle(r);
}

std::string param(const std::string& name, const std::string& text) {
    return "<att id=\"" + name + "\"><val>" + text + "</val></att>";
}

testportal::AapiAnswer attach(DeviceAccounts& accounts, const std::string& user, const std::string& password,
                              const std::string& mac) {
    return post(accounts, "/users/" + user, "attachDevice",
                param("deviceMac", mac) + param("deviceType", "R310") + param("password", password) +
                    param("serverName", "127.0.0.1") + "<att id=\"hostName\"/>");
}

// An unencrypted backup folder for the device.
testportal::AapiAnswer createPlainFolder(DeviceAccounts& accounts, const std::string& device) {
    return post(accounts, "/devices/" + device, "createBackupFolder",
                param("encryptionMode", "None") + param("checkCode", "") + param("encryptedFolderKey", "") +
                    param("passPhraseSalt", ""));
}

}  // namespace

// The portal knows a device by its MAC address: attached again to the
// account that holds it (its secret lost to a mistyped setup, say), the
// device gets itself back with its folder; another account or another MAC
// address makes a device of its own, and a refused attach makes none.
TEST(DeviceAccountsAttach, ADeviceTheAccountHoldsGetsItselfBackWithItsFolder) {
    DeviceAccounts accounts;
    accounts.addAccount("demo", "demo-password");
    accounts.addAccount("other", "other-password");
    const std::string mac = "00:1A:2B:3C:4D:5E";
    ASSERT_EQ(attach(accounts, "demo", "demo-password", mac).code, 200);
    ASSERT_EQ(accounts.devices().size(), 1u);
    const DeviceAccounts::Device first = accounts.devices()[0];
    ASSERT_EQ(createPlainFolder(accounts, first.name).code, 200);
    DeviceAccounts::Folder folder;
    ASSERT_TRUE(accounts.folder(first.name, folder));

    EXPECT_EQ(attach(accounts, "demo", "demo-passwort", mac).code, 500);
    testportal::AapiAnswer again = attach(accounts, "demo", "demo-password", mac);
    EXPECT_EQ(again.code, 200);
    EXPECT_NE(again.body.find("<val>" + first.name + "</val>"), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("<val>" + first.sharedSecret + "</val>"), std::string::npos) << again.body;
    EXPECT_NE(again.body.find("<val>" + std::to_string(first.uid) + "</val>"), std::string::npos) << again.body;
    ASSERT_EQ(accounts.devices().size(), 1u);
    testportal::AapiAnswer attached = post(accounts, "/devices/" + first.name, "attachFolder", "");
    EXPECT_NE(attached.body.find("<val>" + std::to_string(folder.id) + "</val>"), std::string::npos)
        << attached.body;

    // The same device under another account, and another device.
    EXPECT_EQ(attach(accounts, "other", "other-password", mac).code, 200);
    EXPECT_EQ(attach(accounts, "demo", "demo-password", "00:1A:2B:3C:4D:5F").code, 200);
    EXPECT_EQ(accounts.devices().size(), 3u);
    // Each held device comes back as itself, also after a restart of the portal.
    DeviceAccounts restarted;
    restarted.addAccount("demo", "demo-password");
    ASSERT_TRUE(restarted.load(accounts.save()));
    again = attach(restarted, "demo", "demo-password", mac);
    EXPECT_NE(again.body.find("<val>" + first.name + "</val>"), std::string::npos) << again.body;
    EXPECT_EQ(restarted.devices().size(), 3u);
    EXPECT_TRUE(accounts.violations().empty());
}

namespace {

testportal::AapiAnswer login(DeviceAccounts& accounts, const DeviceAccounts::Device& d, const std::string& secret) {
    return post(accounts, "/devices/" + d.name, "loginDevice",
                param("deviceMac", d.mac) + param("sharedSecret", secret) + param("serverName", "127.0.0.1") +
                    param("isTempLogin", "false"));
}

}  // namespace

// The portal's user refuses a device while the program runs, by a file in
// its state folder, taken once: a device dropped is refused "No such
// device" and an attach makes a new device without a folder; a device given
// a new secret is refused "Invalid shared secret" with its old one, and an
// attach gives it back, with the new secret and its folder. Each account
// holds its own devices: the second account's device is left alone.
TEST(DeviceAccountsRefusal, ADeviceDroppedOrGivenANewSecretIsRefusedUntilItAttachesAgain) {
    TempDir state("refusals");
    DeviceAccounts accounts;
    accounts.addAccount("demo", "demo-password");
    accounts.addAccount("other", "other-password");
    const std::string mac = "00:1A:2B:3C:4D:5E";
    int saves = 0;
    testportal::DeviceRefusals refusals(state.path(), accounts, [&] { ++saves; });
    refusals.stop();  // the test takes the files itself

    struct Case {
        const char* word;
        int loginCode;
        const char* loginSays;
        bool sameDevice;
        bool folderKept;
    } cases[] = {
        {"new-secret", 500, "Invalid shared secret", true, true},
        {"drop", 404, "No such device", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        ASSERT_EQ(attach(accounts, "demo", "demo-password", mac).code, 200);
        ASSERT_EQ(attach(accounts, "other", "other-password", mac).code, 200);
        DeviceAccounts::Device device, others;
        for (const DeviceAccounts::Device& d : accounts.devices()) (d.user == "demo" ? device : others) = d;
        ASSERT_EQ(createPlainFolder(accounts, device.name).code, 200);
        DeviceAccounts::Folder folder;
        ASSERT_TRUE(accounts.folder(device.name, folder));
        ASSERT_EQ(login(accounts, device, device.sharedSecret).code, 200);

        std::ofstream(state.file("device." + device.name)) << c.word << "\n";
        std::ofstream(state.file("device.no-such")) << c.word << "\n";
        EXPECT_EQ(refusals.takeFiles(), 1);
        EXPECT_EQ(readFile(state.file("device." + device.name)), "") << "the file is taken";
        EXPECT_EQ(readFile(state.file("device.no-such")), "");
        testportal::AapiAnswer refused = login(accounts, device, device.sharedSecret);
        EXPECT_EQ(refused.code, c.loginCode);
        EXPECT_NE(refused.body.find(c.loginSays), std::string::npos) << refused.body;
        EXPECT_EQ(login(accounts, others, others.sharedSecret).code, 200);

        testportal::AapiAnswer again = attach(accounts, "demo", "demo-password", mac);
        ASSERT_EQ(again.code, 200);
        EXPECT_EQ(again.body.find("<val>" + device.name + "</val>") != std::string::npos, c.sameDevice)
            << again.body;
        EXPECT_EQ(again.body.find("<val>" + device.sharedSecret + "</val>"), std::string::npos) << again.body;
        DeviceAccounts::Device back;
        for (const DeviceAccounts::Device& d : accounts.devices())
            if (d.user == "demo") back = d;
        EXPECT_EQ(login(accounts, back, back.sharedSecret).code, 200);
        DeviceAccounts::Folder kept;
        EXPECT_EQ(accounts.folder(back.name, kept), c.folderKept);
        if (c.folderKept) {
            EXPECT_EQ(kept.id, folder.id);
        }
        // What was refused survives a restart of the program.
        DeviceAccounts restarted;
        ASSERT_TRUE(restarted.load(accounts.save()));
        EXPECT_EQ(restarted.save(), accounts.save());
    }
    EXPECT_EQ(saves, 2);
    EXPECT_TRUE(accounts.violations().empty());
}
