#include "db/XmlText.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>
#include <vector>

#include <tinyxml.h>

#include "db/DBException.h"
#include "db/XmlQuickReader.h"
#include "db/XmlTree.h"

namespace {

bool refuse(std::string* fault, const std::string& why) {
    if (fault) *fault = why;
    return false;
}

// Length of the UTF-8 sequence at text[i], or 0 when none starts there
// (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8Length(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != 0 && c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

// TinyXML's white space: a text of nothing else is dropped when read.
bool isBlank(const std::string& text) {
    for (char c : text)
        if (!strchr(" \t\n\v\f\r", c) || c == '\0') return false;
    return true;
}

// The first name in ids that an earlier one already had, or null. Sorting
// finds whether there is one without a set per object.
const char* firstRepeated(std::vector<const char*>& ids) {
    if (ids.size() < 2) return nullptr;
    // An object's handful of attributes: compared in place.
    if (ids.size() <= 16) {
        for (size_t i = 1; i < ids.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (strcmp(ids[i], ids[j]) == 0) return ids[i];
        return nullptr;
    }
    std::vector<const char*> sorted(ids);
    auto less = [](const char* a, const char* b) { return strcmp(a, b) < 0; };
    std::sort(sorted.begin(), sorted.end(), less);
    auto same = [](const char* a, const char* b) { return strcmp(a, b) == 0; };
    if (std::adjacent_find(sorted.begin(), sorted.end(), same) == sorted.end()) return nullptr;
    std::set<std::string> seen;
    for (const char* id : ids)
        if (!seen.insert(id).second) return id;
    return nullptr;
}

bool isVal(const TiXmlElement& element) { return strcasecmp(element.Value(), "val") == 0; }

std::string tagOf(const TiXmlElement& element) { return std::string("<") + element.Value() + ">"; }

// Closes the descriptor it holds.
class FdCloser {
public:
    explicit FdCloser(int fd) : mFd(fd) {}
    ~FdCloser() {
        if (mFd >= 0) ::close(mFd);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int mFd;
};

// Text and attribute values as TinyXML's printer encodes them, up to the
// first NUL (where its readers end them), with bytes outside UTF-8 written as
// character numbers so that the printed text is always UTF-8.
void encode(const char* raw, std::string& out) {
    if (!raw) return;
    // Runs of plain printable ASCII go in one append.
    const char* run = raw;
    while (static_cast<unsigned char>(*run) >= 32 && static_cast<unsigned char>(*run) < 127 &&
           !strchr("&<>\"'", *run))
        ++run;
    out.append(raw, static_cast<size_t>(run - raw));
    if (!*run) return;
    const std::string text(run);
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8Length(text, i);
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (c < 32 || length == 0) {
                    char number[8];
                    snprintf(number, sizeof number, "&#x%02X;", c);
                    out += number;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
}

void printText(const TiXmlText& text, std::string& out) {
    const char* raw = text.Value();
    if (*raw && isBlank(raw)) {
        // TinyXML drops a plain text of white space only, but keeps CDATA.
        out += "<![CDATA[";
        out += raw;
        out += "]]>";
    } else {
        encode(raw, out);
    }
}

void printOpenTag(const TiXmlElement& element, std::string& out) {
    out += '<';
    out += element.Value();
    for (const TiXmlAttribute* a = element.FirstAttribute(); a; a = a->Next()) {
        const char quote = strchr(a->Value(), '"') ? '\'' : '"';
        out += ' ';
        out += a->Name();
        out += '=';
        out += quote;
        encode(a->Value(), out);
        out += quote;
    }
}

// An element whose one child is text is written on one line.
bool hasSimpleText(const TiXmlElement& element) {
    const TiXmlNode* child = element.FirstChild();
    return child && child == element.LastChild() && child->ToText();
}

}  // namespace

bool XmlText::isUtf8(const std::string& text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // Plain ASCII, the bulk of any text, eight bytes at a time: none has
        // its top bit set and none is zero.
        if (n - i >= 8) {
            uint64_t word;
            memcpy(&word, bytes + i, 8);
            const uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
            if ((word & tops) == 0 && ((word - ones) & ~word & tops) == 0) {
                i += 8;
                continue;
            }
        }
        if (bytes[i] - 1u < 0x7Fu) {
            ++i;
            continue;
        }
        const size_t length = utf8Length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool XmlText::parse(TiXmlDocument& doc, const std::string& text, unsigned depthLimit,
                    std::string* fault) {
    // TinyXML reads a lead byte's whole sequence, past a NUL or a '<' that
    // ends a broken one: only UTF-8 reaches it.
    if (text.find('\0') != std::string::npos) return refuse(fault, "NUL byte in the text");
    if (!isUtf8(text)) return refuse(fault, "text is not UTF-8");
    if (!XmlTree::nestingWithin(text, depthLimit, fault)) return false;
    XmlTree::prepareParsing();
    // The plain form the database writes is read without TinyXML's parser.
    if (XmlQuickReader::read(doc, text)) return true;
    // Rows and columns are never reported; tracking them is a third of the
    // parse.
    doc.SetTabSize(0);
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) return refuse(fault, doc.ErrorDesc());
    return true;
}

bool XmlText::loadFile(TiXmlDocument& doc, const std::string& path, size_t maxBytes,
                       unsigned depthLimit, std::string* fault) {
    // Not blocking: opening a named pipe would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return refuse(fault, strerror(errno));
    FdCloser closer(fd);
    struct stat status;
    if (fstat(fd, &status) != 0) return refuse(fault, strerror(errno));
    if (!S_ISREG(status.st_mode)) return refuse(fault, "not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(status.st_size) > maxBytes) return refuse(fault, tooLarge);
    std::string text;
    text.reserve(static_cast<size_t>(status.st_size) + 1);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(fault, strerror(errno));
        if (n == 0) break;
        // It may have grown since fstat.
        if (text.size() + static_cast<size_t>(n) > maxBytes) return refuse(fault, tooLarge);
        text.append(buf, static_cast<size_t>(n));
    }
    return parse(doc, text, depthLimit, fault);
}

void XmlText::tidyValue(TiXmlElement* top) {
    if (!top) return;
    std::vector<const char*> ids;
    for (TiXmlNode* node = top; node; node = XmlTree::nextInWalk(node, top)) {
        TiXmlElement* element = node->ToElement();
        if (!element) continue;
        for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next())
            if (!isUtf8(a->ValueStr()))
                throw DBException("Invalid character in attribute " + a->NameTStr() + " of " +
                                  tagOf(*element) + " element");
        const bool value = isVal(*element);
        // Only the first of two attributes of one name could ever be read.
        ids.clear();
        for (const TiXmlElement* att = element->FirstChildElement("att"); att;
             att = att->NextSiblingElement("att")) {
            const char* id = att->Attribute("id");
            if (id) ids.push_back(id);
        }
        if (const char* twice = firstRepeated(ids))
            throw DBException("Attribute " + std::string(twice) + " appears twice in " +
                              tagOf(*element) + " element");
        std::string text;
        const TiXmlText* single = nullptr;  // the one plain text, not copied
        int texts = 0;
        bool plain = true;
        for (TiXmlNode* child = element->FirstChild(); child;) {
            TiXmlNode* next = child->NextSibling();
            if (child->ToComment()) {
                element->RemoveChild(child);
            } else if (const TiXmlText* t = child->ToText()) {
                if (value) {
                    if (texts == 0) {
                        single = t;
                    } else {
                        if (single) text = single->ValueStr();
                        single = nullptr;
                        text += t->ValueStr();
                    }
                    ++texts;
                    plain = plain && !t->CDATA();
                } else if (isBlank(t->ValueStr())) {
                    element->RemoveChild(child);
                } else {
                    throw DBException("Text can not be inside " + tagOf(*element) + " element");
                }
            } else if (child->ToElement()) {
                if (value)
                    throw DBException("Element " + tagOf(*child->ToElement()) +
                                      " can not be inside " + tagOf(*element) + " element");
            } else {
                throw DBException(std::string(child->ToDeclaration() ? "XML declaration" : "Markup") +
                                  " can not be inside " + tagOf(*element) + " element");
            }
            child = next;
        }
        if (!value) continue;
        if (!isUtf8(single ? single->ValueStr() : text))
            throw DBException("Invalid character in " + tagOf(*element) + " element");
        if (texts > 1 || !plain) {
            if (single) text = single->ValueStr();
            element->Clear();
            if (!text.empty()) element->LinkEndChild(new TiXmlText(text));
        }
    }
}

std::string XmlText::print(const TiXmlElement& top, bool indented) {
    std::string out;
    int depth = 0;
    auto lineStart = [&] {
        if (indented) out.append(static_cast<size_t>(depth) * 4, ' ');
    };
    auto lineEnd = [&] {
        if (indented) out += '\n';
    };
    // Iterative: a tree may be deeper than the stack would like.
    const TiXmlNode* node = &top;
    for (;;) {
        bool descended = false;
        if (const TiXmlElement* element = node->ToElement()) {
            lineStart();
            printOpenTag(*element, out);
            // An element without children prints closed; a val with the
            // empty text keeps its text node and prints open and shut.
            if (!element->FirstChild()) {
                out += " />";
                lineEnd();
            } else if (hasSimpleText(*element)) {
                out += '>';
                printText(*element->FirstChild()->ToText(), out);
                out += "</";
                out += element->ValueStr();
                out += '>';
                lineEnd();
            } else {
                out += '>';
                lineEnd();
                node = element->FirstChild();
                ++depth;
                descended = true;
            }
        } else if (const TiXmlText* text = node->ToText()) {
            lineStart();
            printText(*text, out);
            lineEnd();
        }
        // Comments, declarations and other markup are never printed: a value
        // holds none once read.
        if (descended) continue;
        while (node != &top && !node->NextSibling()) {
            node = node->Parent();
            --depth;
            lineStart();
            out += "</";
            out += node->ValueStr();
            out += '>';
            lineEnd();
        }
        if (node == &top) break;
        node = node->NextSibling();
    }
    return out;
}
