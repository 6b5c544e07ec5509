#pragma once

#include <cstddef>
#include <string>

class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

// The XML text of value trees and of the files they live in: reading text
// and files into TinyXML documents, bringing a value tree read from text into
// its one printable form, and printing it so that TinyXML reads back exactly
// what was printed. TinyXML alone does neither safely: it reads past the end
// of a text whose last bytes are not UTF-8, drops a text of white space only,
// and leaves comments, declarations and mixed text in a value that its
// printer then changes. Stateless; any thread.
class XmlText {
public:
    // The largest XML file the daemon reads (schema, stored configuration):
    // room for lists of some 100,000 objects.
    static const size_t MAX_FILE_BYTES = 128u << 20;

    // Parses text into doc as UTF-8. Refused before TinyXML sees the text:
    // a NUL byte, bytes that are not UTF-8, elements nested deeper than
    // depthLimit. False with fault set on any refusal or parse error; doc
    // then holds TinyXML's error, if the parser ran.
    static bool parse(TiXmlDocument& doc, const std::string& text, unsigned depthLimit,
                      std::string* fault);
    // Reads path and parses it as above. Only a regular file of at most
    // maxBytes is read; a pipe or a device is refused without waiting on it.
    static bool loadFile(TiXmlDocument& doc, const std::string& path, size_t maxBytes,
                         unsigned depthLimit, std::string* fault);

    // Brings a value tree read from text into the form that prints and reads
    // back unchanged: comments go, and the text of a val becomes one plain
    // text node. Throws DBException for what a value cannot hold: other
    // markup (declarations, DOCTYPE, processing instructions), text outside a
    // val, an element inside a val, a character that is NUL or not UTF-8, two
    // attributes of one name in an object.
    static void tidyValue(TiXmlElement* top);

    // The text of an element and its subtree: compact (no line breaks) or
    // indented by four blanks a level with a line break after each line, in
    // TinyXML's layout. A val's text of white space only is written as CDATA,
    // which TinyXML keeps; a text or attribute value ends at a NUL, as its
    // readers see it; a byte that is not part of UTF-8 is written as the
    // character of that number.
    static std::string print(const TiXmlElement& element, bool indented);

    // Whether text is UTF-8 without NUL, overlong forms or surrogates.
    static bool isUtf8(const std::string& text);
};
