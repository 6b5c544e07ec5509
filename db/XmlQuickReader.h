#pragma once

#include <string>

class TiXmlDocument;

// Reads the plain XML that the configuration is written in straight into a
// TinyXML document, several times faster than TinyXML's own parser, and
// builds exactly the tree that TinyXML builds from the same text (with white
// space kept, as XmlTree::prepareParsing sets it). Only a simple form is
// read: an optional XML declaration and one root element, elements with
// quoted attributes, text with the five named entities and character
// numbers, CDATA sections. For anything else (comments, other markup, what
// TinyXML would refuse or read in its own way) it gives up, leaving the
// document as it was, and the caller has TinyXML read the text. The text
// must be UTF-8 without NUL bytes. Stateless; any thread.
class XmlQuickReader {
public:
    // False, doc untouched, when the text is not of the simple form or doc
    // is not empty.
    static bool read(TiXmlDocument& doc, const std::string& text);
};
