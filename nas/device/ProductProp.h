#pragma once

#include <cstdint>
#include <string>

// Who the appliance is: read once from the device parameter file and the
// hardware address of its network interface.
struct tProductProp {
    std::string macAddr[2];  // [0] the device's MAC address text; [1] never set
    std::string modelName = "Verrano";
    std::string boardName;
    std::string serialNumber = "N/A";
    // Per-model values kept as the record's content; nothing reads them.
    int32_t modelValues[4] = {0, 0, -1, 0};
    bool modelFlags[4] = {false, false, false, false};
};

// The device properties and where they come from. The singleton of the
// process reads the appliance's own sources; tests make their own over
// other ones. Main thread only.
class ProductProp {
public:
    // The platform facts: the parameter file and the interfaces whose
    // address is the device's MAC address when the file gives none, the
    // second tried when the first fails.
    struct Sources {
        std::string paramsFile = "/var/dev_params";
        std::string interfaces[2] = {"eth0", "egiga0"};
        // The defaults, or ZYLOR_DEV_PARAMS (a file) and ZYLOR_NET_IFS (two
        // interface names separated by a blank) where set, so that a test of
        // the daemon can point it elsewhere.
        static Sources fromEnvironment();
    };

    // The longest value taken from the parameter file; a longer one is cut.
    static constexpr size_t kMaxValue = 511;
    // How much of the parameter file is read.
    static constexpr size_t kMaxContent = 2048;

    explicit ProductProp(const Sources& sources);
    ProductProp(const ProductProp&) = delete;
    ProductProp& operator=(const ProductProp&) = delete;

    // The process's properties, read on the first call.
    static ProductProp& instance();

    // Finds key anywhere in content; the value runs to the next line feed
    // (kept as it is, a carriage return included). 0 and value set when
    // found; -1, value untouched, when the key is absent or no line feed
    // follows it.
    static int GetDeviceParam(const std::string& content, const char* key, std::string& value);
    // Reads the parameter file and applies its keys; -1 when it can't be
    // opened.
    int GetDeviceParamFromBlob();

    const tProductProp& props() const { return mProps; }
    // The interface the device is reached at: the first of the two.
    const std::string& portName() const { return mSources.interfaces[0]; }
    // The IPv4 address of the first of the two interfaces that has one, as
    // dotted text; "" when neither has.
    std::string ipAddress() const;
    const std::string& boardId() const { return mBoardId; }
    const std::string& vendorId() const { return mVendorId; }
    const std::string& productId() const { return mProductId; }

private:
    void applyModel();
    // MAC entry 0 from the first interface that has one; logged when none.
    void readInterfaceAddress();

    Sources mSources;
    std::string mBoardId;
    std::string mVendorId;
    std::string mProductId;
    tProductProp mProps;
};

// The process's device properties.
const tProductProp& GetProductProps();
// The last three bytes of MAC address index as six hexadecimal digits, as
// the text writes them; "" (logged) for a text that is no MAC address.
std::string GetMacUniqueStr(int index);
std::string GetMacUniqueStr(const tProductProp& props, int index);
// The hardware address of an interface as "00:1A:2B:3C:4D:5E"; 0 on
// success, 1 on failure.
int get_mac_address(const char* interfaceName, std::string& result);
// The IPv4 address of an interface as dotted text; 0 on success, 1 when it
// has none or can't be read.
int get_ip_address(const char* interfaceName, std::string& result);
