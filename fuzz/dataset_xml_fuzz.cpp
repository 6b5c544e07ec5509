// DataSet from XML text, as it arrives from the management API and the
// portal: a clean error or a value that prints and reads back unchanged.
#include <cstdint>
#include <string>

#include "common/Exception.h"
#include "db/DataSet.h"
#include "db/XmlText.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    DataSet parsed;
    try {
        parsed = DataSet::fromXML(text);
    } catch (const Exception&) {
        return 0;
    }
    if (parsed == DataSet::NullDataSet) return 0;

    const std::string printed = DataSet::toXML(parsed);
    DataSet back;
    try {
        back = DataSet::fromXML(printed);
    } catch (const Exception& e) {
        FUZZ_CHECK(false, std::string("printed text refused: ") + e.what() + "\n" + printed);
    }
    FUZZ_CHECK(back != DataSet::NullDataSet, printed);
    FUZZ_CHECK(fuzz::sameTree(parsed.getElement(), back.getElement()), printed);
    FUZZ_CHECK(DataSet::toXML(back) == printed, printed + "\n" + DataSet::toXML(back));

    // The indented form, as the configuration file holds values.
    const std::string indented = XmlText::print(*parsed.getElement(), true);
    try {
        FUZZ_CHECK(fuzz::sameTree(DataSet::fromXML(indented).getElement(), parsed.getElement()),
                   indented);
    } catch (const Exception& e) {
        FUZZ_CHECK(false, std::string("indented text refused: ") + e.what() + "\n" + indented);
    }
    return 0;
}
