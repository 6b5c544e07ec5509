// The device parameter file as the appliance leaves it: read through the
// daemon's reader, whatever its bytes. Every value stays within its buffer
// and on its line, and the model follows the product id.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/Dlog.h"
#include "fuzz/support/FuzzSupport.h"
#include "nas/device/ProductProp.h"

namespace {

std::string s_path;

void checkValue(const std::string& value, const char* what) {
    FUZZ_CHECK(value.size() <= ProductProp::kMaxValue, what);
    FUZZ_CHECK(value.find('\n') == std::string::npos, what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setDebugLevel(0);
    char path[] = "/tmp/dev_params_fuzz.XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    s_path = path;
    atexit([] { unlink(s_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (s_path.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    FILE* file = fopen(s_path.c_str(), "wb");
    if (!file) return 0;
    fwrite(data, 1, size, file);
    fclose(file);

    ProductProp::Sources sources;
    sources.paramsFile = s_path;
    sources.interfaces[0] = "zyl-fuzz0";
    sources.interfaces[1] = "zyl-fuzz1";
    ProductProp prop(sources);
    const tProductProp& props = prop.props();
    checkValue(props.macAddr[0], "mac");
    checkValue(props.serialNumber, "sn");
    checkValue(prop.boardId(), "board_id");
    checkValue(prop.vendorId(), "vendor_id");
    checkValue(prop.productId(), "product_id");
    const std::string& id = prop.productId();
    if (id != "Kest" && id != "R310" && id != "Simu") FUZZ_CHECK(props.modelName == id, id);
    GetMacUniqueStr(props, 0);
    return 0;
}
