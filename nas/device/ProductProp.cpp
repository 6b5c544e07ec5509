/*
 * Works out the device's identity and offers look-ups of interface addresses. Constructing a
 * ProductProp reads the parameter file, falls back to a network interface for the MAC address, and
 * then fills in the model fields from a table keyed by product id. GetProductProps hands out the
 * record of one process-wide instance, built on first use. The interface functions ask the kernel
 * on each call and write their result only on success, which the fallbacks here depend on.
 */
#include "nas/device/ProductProp.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "common/Dlog.h"
#include "common/UniqueFd.h"

namespace {

// A row is copied into the properties when productId equals the file's product_id exactly, case
// included. For R310 the fourth value is then overwritten according to the board id.
struct Model {
    const char* productId;
    const char* modelName;
    int32_t values[4];
    bool flags[4];
};

const Model kModels[] = {
    {"Kest", "Verrano", {1, 1, 2, 0}, {false, false, false, true}},
    {"R310", "R310", {2, 2, -1, 0}, {true, true, true, true}},
    {"Simu", "SIMU", {4, 2, -1, 0}, {false, true, false, true}},
};

}  // namespace

// An unset variable keeps the default. Extraction leaves a name alone when no word is left for it,
// so ZYLOR_NET_IFS="br0" gives "br0" and "egiga0".
ProductProp::Sources ProductProp::Sources::fromEnvironment() {
    Sources sources;
    if (const char* file = getenv("ZYLOR_DEV_PARAMS")) sources.paramsFile = file;
    if (const char* names = getenv("ZYLOR_NET_IFS")) {
        std::istringstream in(names);
        in >> sources.interfaces[0] >> sources.interfaces[1];
    }
    return sources;
}

ProductProp::ProductProp(const Sources& sources) : mSources(sources) {
    int params = GetDeviceParamFromBlob();
    // The parameter file's MAC address is the device's: the interfaces are
    // asked only without one, so a device that has it needs neither.
    if (mProps.macAddr[0].empty()) readInterfaceAddress();
    // Non-zero only when the file couldn't be opened. The model name and serial number then keep
    // their defaults, but the MAC address may already have come from an interface.
    if (params != 0) {
        DlogFunc(DLOG_ERROR, "Failed to read device paramters. Please test your %s file\n",
                 mSources.paramsFile.c_str());
        return;
    }
    applyModel();
}

// If both interfaces fail, the MAC address stays empty, and GetMacUniqueStr later returns "" for
// it.
void ProductProp::readInterfaceAddress() {
    const std::string& first = mSources.interfaces[0];
    const std::string& second = mSources.interfaces[1];
    if (get_mac_address(first.c_str(), mProps.macAddr[0]) != 0) {
        DlogFunc(DLOG_ERROR, "Failed to read \"%s\" address, try \"%s\" \n", first.c_str(), second.c_str());
        if (get_mac_address(second.c_str(), mProps.macAddr[0]) != 0)
            DlogFunc(DLOG_ERROR, "Failed to read \"%s\" address too !!!\n", second.c_str());
    }
}

ProductProp& ProductProp::instance() {
    // Built on the first call, so the environment has to be set by then; later changes to it have
    // no effect on this instance.
    static ProductProp props(Sources::fromEnvironment());
    return props;
}

void ProductProp::applyModel() {
    for (const Model& model : kModels) {
        if (mProductId != model.productId) continue;
        mProps.modelName = model.modelName;
        mProps.boardName = mBoardId;
        for (int i = 0; i < 4; ++i) {
            mProps.modelValues[i] = model.values[i];
            mProps.modelFlags[i] = model.flags[i];
        }
        if (mProductId == "R310") mProps.modelValues[3] = mBoardId == "Duobay_M" ? 1 : 0;
        return;
    }
    // An id outside the table becomes the model name itself; the board name and the per-model
    // values keep their defaults.
    mProps.modelName = mProductId;
}

// The first match wins. In "mac=00:1A:2B:3C:4D:5E\nsn=42\n" the key "sn=" is found at 22, the
// value starts at 25 and the line feed is at 27, which gives "42".
int ProductProp::GetDeviceParam(const std::string& content, const char* key, std::string& value) {
    std::string::size_type at = content.find(key);
    if (at == std::string::npos) return -1;
    std::string::size_type start = at + strlen(key);
    std::string::size_type end = content.find('\n', start);
    if (end == std::string::npos) return -1;
    // A value beyond the size of the platform's buffer is cut to it.
    value = content.substr(start, std::min(end - start, kMaxValue));
    return 0;
}

int ProductProp::GetDeviceParamFromBlob() {
    // O_NONBLOCK keeps the open from waiting should the path be a FIFO without a writer.
    UniqueFd fd(::open(mSources.paramsFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return -1;
    std::string content(kMaxContent, '\0');
    size_t done = 0;
    // A read may return less than asked, so it repeats until the buffer is full, the file ends or
    // an error other than EINTR occurs; what arrived by then is still used.
    while (done < content.size()) {
        ssize_t n = ::read(fd.get(), &content[done], content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    // The content ends at its first NUL, as a text does.
    content.resize(strnlen(content.c_str(), content.size()));
    // The results are ignored on purpose: an absent key leaves its field as it was, such as "N/A"
    // for the serial number. A last line cut off by kMaxContent has no line feed and counts as
    // absent.
    GetDeviceParam(content, "mac=", mProps.macAddr[0]);
    GetDeviceParam(content, "sn=", mProps.serialNumber);
    GetDeviceParam(content, "board_id=", mBoardId);
    GetDeviceParam(content, "vendor_id=", mVendorId);
    GetDeviceParam(content, "product_id=", mProductId);
    return 0;
}

const tProductProp& GetProductProps() { return ProductProp::instance().props(); }

std::string GetMacUniqueStr(const tProductProp& props, int index) {
    if (index < 0 || index > 1) return "";
    const std::string& mac = props.macAddr[index];
    // Index 16 is read below, so at least 17 characters are needed. Entry 1 is never filled and
    // therefore ends here.
    if (mac.size() <= 16) {
        DlogFunc(DLOG_ERROR, "Bad MAC address format (%s)\n", mac.c_str());
        return "";
    }
    // Skips the colons at 11 and 14: "00:1A:2B:3C:4D:5E" gives "3C4D5E".
    const int positions[] = {9, 10, 12, 13, 15, 16};
    std::string unique;
    for (int at : positions) unique += mac[at];
    return unique;
}

std::string GetMacUniqueStr(int index) { return GetMacUniqueStr(GetProductProps(), index); }

int get_mac_address(const char* interfaceName, std::string& result) {
    // No connection is made; the socket is just a descriptor to issue the ioctl on.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return 1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    // ifr_name holds 16 bytes and was zeroed, so copying at most 15 keeps the terminating NUL; a
    // longer name is cut.
    strncpy(request.ifr_name, interfaceName, 15);
    if (::ioctl(fd.get(), SIOCGIFHWADDR, &request) != 0) {
        perror("ioctl");
        return 1;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    // Six pairs of digits, five colons and the NUL make 18.
    char text[18];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2], bytes[3],
             bytes[4], bytes[5]);
    result = text;
    return 0;
}

int get_ip_address(const char* interfaceName, std::string& result) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return 1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    if (::ioctl(fd.get(), SIOCGIFADDR, &request) != 0) return 1;
    const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) return 1;
    result = text;
    return 0;
}

// Asks anew on each call, so an address assigned after startup is found. The first interface wins
// when both have one.
std::string ProductProp::ipAddress() const {
    std::string address;
    for (const std::string& name : mSources.interfaces)
        if (!name.empty() && get_ip_address(name.c_str(), address) == 0) return address;
    return "";
}
