/*
 * Checks how ProductProp turns a text of key=value lines and two network interfaces into a
 * device's model, serial number, ids and addresses. Objects under test get their Sources from
 * sourcesWith(), which puts the text in a temporary directory and names two interfaces that don't
 * exist; a test that needs an interface that answers replaces the second with "lo". Fallbacks are
 * judged by the messages a LogCapture holds, so it is made before the object it watches. The free
 * functions behind the addresses are also called directly, and the machine running this needs a
 * loopback interface at 127.0.0.1.
 */
#include "nas/device/ProductProp.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"

namespace {

// Interfaces no machine has: the MAC address comes from the file or not at all.
ProductProp::Sources sourcesWith(const TempDir& dir, const char* params) {
    ProductProp::Sources sources;
    // Null stands for a missing file: the path of "none" is passed on and nothing is written
    // there. Texts share the name "dev_params", so a later call on the same directory replaces the
    // earlier text.
    sources.paramsFile = params ? dir.write("dev_params", params) : dir.file("none");
    sources.interfaces[0] = "zyl-none0";
    sources.interfaces[1] = "zyl-none1";
    return sources;
}

// Ids match by exact case: "Kest" becomes Verrano, while "kest" is kept as its own model name,
// with zero values and no board although the file names B1. The board can matter too: R310 ends
// its values with 1 on Duobay_M and with 0 on another board.
TEST(ProductPropTest, ModelTableByProductId) {
    struct {
        const char* file;
        const char* model;
        const char* board;
        int32_t values[4];
        bool flags[4];
    } cases[] = {
        {"product_id=Kest\nboard_id=B1\n", "Verrano", "B1", {1, 1, 2, 0}, {false, false, false, true}},
        {"product_id=R310\nboard_id=Duobay_M\n", "R310", "Duobay_M", {2, 2, -1, 1}, {true, true, true, true}},
        {"product_id=R310\nboard_id=Other\n", "R310", "Other", {2, 2, -1, 0}, {true, true, true, true}},
        {"product_id=Simu\n", "SIMU", "", {4, 2, -1, 0}, {false, true, false, true}},
        {"product_id=kest\nboard_id=B1\n", "kest", "", {0, 0, -1, 0}, {false, false, false, false}},
        {"sn=123\n", "", "", {0, 0, -1, 0}, {false, false, false, false}},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        ProductProp prop(sourcesWith(dir, c.file));
        const tProductProp& p = prop.props();
        EXPECT_EQ(p.modelName, c.model);
        EXPECT_EQ(p.boardName, c.board);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(p.modelValues[i], c.values[i]) << i;
            EXPECT_EQ(p.modelFlags[i], c.flags[i]) << i;
        }
    }
}

// A missing file is not the same as one without product_id: here the model stays "Verrano", while
// a file holding only a serial number gives an empty model.
TEST(ProductPropTest, MissingFileKeepsTheDefaultsAndSaysWhich) {
    TempDir dir;
    LogCapture log;
    ProductProp prop(sourcesWith(dir, nullptr));
    EXPECT_EQ(prop.props().modelName, "Verrano");
    EXPECT_EQ(prop.props().serialNumber, "N/A");
    EXPECT_EQ(prop.props().macAddr[0], "");
    EXPECT_TRUE(log.contains("Failed to read \"zyl-none0\" address, try \"zyl-none1\""));
    EXPECT_TRUE(log.contains("Failed to read \"zyl-none1\" address too !!!"));
    EXPECT_TRUE(log.contains("Failed to read device paramters. Please test your " + dir.file("none") + " file"));
}

TEST(ProductPropTest, InterfacesAreAskedOnlyWhenTheFileGivesNoMacAddress) {
    TempDir dir;
    {
        // Neither interface exists, and nothing is wrong: the file has it.
        LogCapture log(1);
        ProductProp prop(sourcesWith(dir, "mac=00:1A:2B:3C:4D:5E\nproduct_id=R310\n"));
        EXPECT_EQ(prop.props().macAddr[0], "00:1A:2B:3C:4D:5E");
        EXPECT_EQ(prop.props().modelName, "R310");
        // An empty log proves that neither interface was asked, as a failed try leaves a message.
        EXPECT_EQ(log.all(), std::vector<std::string>());
    }
    {
        LogCapture log(1);
        ProductProp::Sources sources = sourcesWith(dir, "product_id=R310\n");
        // The loopback's all-zero address counts as found, so the first failure is logged but not
        // the "too" message of the second.
        sources.interfaces[1] = "lo";
        ProductProp prop(sources);
        EXPECT_EQ(prop.props().macAddr[0], "00:00:00:00:00:00");
        EXPECT_TRUE(log.contains("Failed to read \"zyl-none0\" address, try \"lo\""));
        EXPECT_FALSE(log.contains("too"));
    }
}

TEST(ProductPropTest, KeysAreFoundAnywhereUpToTheLineFeed) {
    TempDir dir;
    std::string longValue(600, 'x');
    ProductProp prop(sourcesWith(dir, ("xsn=first\nsn=second\nmac=aa:bb:cc:dd:ee:ff\r\nvendor_id=" + longValue +
                                       "\nproduct_id=Simu")
                                          .c_str()));
    const tProductProp& p = prop.props();
    // The first occurrence, also inside another key.
    EXPECT_EQ(p.serialNumber, "first");
    // Only the line feed ends a value, so the carriage return of a CRLF line stays in it.
    EXPECT_EQ(p.macAddr[0], "aa:bb:cc:dd:ee:ff\r");
    // Cut to what the platform's buffer holds.
    EXPECT_EQ(prop.vendorId(), longValue.substr(0, ProductProp::kMaxValue));
    // The last line has no line feed: no value.
    EXPECT_EQ(prop.productId(), "");
    EXPECT_EQ(p.modelName, "");

    // An absent key returns -1 and leaves the caller's string alone; a key with nothing after it
    // returns 0 and empties the string.
    std::string value = "kept";
    EXPECT_EQ(ProductProp::GetDeviceParam("a=1\n", "b=", value), -1);
    EXPECT_EQ(value, "kept");
    EXPECT_EQ(ProductProp::GetDeviceParam("b=\n", "b=", value), 0);
    EXPECT_EQ(value, "");
}

TEST(ProductPropTest, MacUniquePartAndTheInterfaceAddress) {
    tProductProp p;
    p.macAddr[0] = "00:1A:2B:3C:4D:5E";
    EXPECT_EQ(GetMacUniqueStr(p, 0), "3C4D5E");
    LogCapture log;
    // One digit short, 16 characters instead of 17: the result is empty and the address is logged.
    p.macAddr[0] = "00:1A:2B:3C:4D:5";
    EXPECT_EQ(GetMacUniqueStr(p, 0), "");
    EXPECT_TRUE(log.contains("Bad MAC address format (00:1A:2B:3C:4D:5)"));
    EXPECT_EQ(GetMacUniqueStr(p, 1), "");

    std::string mac;
    ASSERT_EQ(get_mac_address("lo", mac), 0);
    EXPECT_EQ(mac, "00:00:00:00:00:00");
    EXPECT_EQ(get_mac_address("zyl-none0", mac), 1);
}

// The device's own address, which the portal login sends: the first of the
// two interfaces that has one.
TEST(ProductPropTest, IpAddressOfTheFirstInterfaceThatHasOne) {
    std::string address = "untouched";
    EXPECT_EQ(get_ip_address("zyl-none0", address), 1);
    EXPECT_EQ(address, "untouched");
    ASSERT_EQ(get_ip_address("lo", address), 0);
    EXPECT_EQ(address, "127.0.0.1");

    TempDir dir("props");
    ProductProp::Sources sources = sourcesWith(dir, nullptr);
    LogCapture log;  // the missing interfaces and file are said, not shown
    EXPECT_EQ(ProductProp(sources).ipAddress(), "");
    sources.interfaces[1] = "lo";
    EXPECT_EQ(ProductProp(sources).ipAddress(), "127.0.0.1");
    // The port name stays that of the first interface even when the address came from the second.
    EXPECT_EQ(ProductProp(sources).portName(), "zyl-none0");
}

}  // namespace
