// The quick reader of plain XML beside TinyXML's parser: whatever text it
// takes, TinyXML takes too and builds the same tree from.
#include <cstdint>
#include <string>

#include <tinyxml.h>

#include "db/DataSet.h"
#include "db/XmlQuickReader.h"
#include "db/XmlText.h"
#include "db/XmlTree.h"
#include "fuzz/support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // What XmlText::parse lets through to either reader.
    if (text.find('\0') != std::string::npos || !XmlText::isUtf8(text) ||
        !XmlTree::nestingWithin(text, DataSet::MAX_XML_DEPTH, nullptr))
        return 0;
    XmlTree::prepareParsing();
    TiXmlDocument quick;
    if (!XmlQuickReader::read(quick, text)) {
        FUZZ_CHECK(quick.NoChildren(), text);
        return 0;
    }
    TiXmlDocument tiny;
    tiny.SetTabSize(0);
    tiny.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    FUZZ_CHECK(!tiny.Error(), text + "\n" + tiny.ErrorDesc());
    FUZZ_CHECK(fuzz::sameTree(&quick, &tiny, true), text);
    return 0;
}
