#include "db/XmlQuickReader.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>

#include <tinyxml.h>

namespace {

// One reading of one text. Every rule below follows what TinyXML's parser
// does with the same bytes; where the two could differ, the reading stops.
class Reader {
public:
    explicit Reader(const std::string& text) : p(text.data()), end(text.data() + text.size()) {}

    bool document(TiXmlDocument& doc);

private:
    // TinyXML's white space, locale and all; the bytes every locale agrees
    // on are answered without asking it.
    static bool space(unsigned char c) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') return true;
        if (c > ' ' && c < 127) return false;
        return isspace(c);
    }
    // Letters and digits of names, as TinyXML asks below 127.
    static bool alpha(unsigned char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
        return c < 127 && isalpha(c);
    }
    static bool alnum(unsigned char c) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
        return c < 127 && isalnum(c);
    }
    static bool blank(const std::string& text);

    // Moves past white space; false where TinyXML would also skip a byte
    // order mark, which this reader does not follow.
    bool skipSpace();
    bool startsWith(const char* word) const {
        size_t length = strlen(word);
        return static_cast<size_t>(end - p) >= length && memcmp(p, word, length) == 0;
    }
    // A name of ASCII letters, digits and "_-.:", starting with a letter or
    // "_"; TinyXML takes any byte above 126 as a letter too.
    bool name(std::string& out);
    // Text up to the stop byte, which is left next; entities decoded.
    bool textUntil(char stop, std::string& out);
    bool entity(std::string& out);
    bool quoted(std::string& out);
    bool declaration(std::unique_ptr<TiXmlDeclaration>& out);
    // From the "<" of a start tag: the element, with what it holds.
    TiXmlElement* tree();
    bool startTag(TiXmlElement& element, bool& empty);
    bool endTag(const TiXmlElement& element);

    const char* p;
    const char* const end;
    std::string mName;
    std::string mValue;
};

bool Reader::blank(const std::string& text) {
    for (char c : text)
        if (!space(static_cast<unsigned char>(c))) return false;
    return true;
}

bool Reader::skipSpace() {
    // Indentation first, eight blanks at a time: most of a written file.
    const uint64_t blanks = 0x2020202020202020ull;
    while (p < end) {
        uint64_t word;
        if (end - p >= 8 && (memcpy(&word, p, 8), word == blanks)) {
            p += 8;
        } else if (*p == ' ' || *p == '\n') {
            ++p;
        } else {
            break;
        }
    }
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == 0xEF && end - p >= 3) {
            const unsigned char b1 = static_cast<unsigned char>(p[1]);
            const unsigned char b2 = static_cast<unsigned char>(p[2]);
            if ((b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF))) return false;
        }
        if (!space(c)) break;
        ++p;
    }
    return true;
}

bool Reader::name(std::string& out) {
    const char* start = p;
    if (p >= end) return false;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 127 || !(alpha(c) || c == '_')) return false;
    for (; p < end; ++p) {
        c = static_cast<unsigned char>(*p);
        if (c >= 127) return false;
        if (!(alnum(c) || c == '_' || c == '-' || c == '.' || c == ':')) break;
    }
    out.assign(start, static_cast<size_t>(p - start));
    return true;
}

void appendUtf8(unsigned long ucs, std::string& out) {
    if (ucs < 0x80) {
        out += static_cast<char>(ucs);
    } else if (ucs < 0x800) {
        out += static_cast<char>(0xC0 | (ucs >> 6));
        out += static_cast<char>(0x80 | (ucs & 0x3F));
    } else if (ucs < 0x10000) {
        out += static_cast<char>(0xE0 | (ucs >> 12));
        out += static_cast<char>(0x80 | ((ucs >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ucs & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (ucs >> 18));
        out += static_cast<char>(0x80 | ((ucs >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((ucs >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (ucs & 0x3F));
    }
}

bool Reader::entity(std::string& out) {
    const size_t left = static_cast<size_t>(end - p);
    if (left >= 3 && p[1] == '#') {
        // TinyXML takes only a lower-case "x" for hexadecimal.
        const bool hex = p[2] == 'x';
        const char* q = p + (hex ? 3 : 2);
        unsigned long ucs = 0;
        int digits = 0;
        for (; q < end && digits <= 7; ++q, ++digits) {
            const char c = *q;
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                break;
            ucs = ucs * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
        }
        if (digits == 0 || digits > (hex ? 6 : 7) || q >= end || *q != ';') return false;
        // TinyXML writes a NUL or a surrogate as it comes; leave those to it.
        if (ucs == 0 || ucs > 0x10FFFF || (ucs >= 0xD800 && ucs <= 0xDFFF)) return false;
        appendUtf8(ucs, out);
        p = q + 1;
        return true;
    }
    static const struct {
        const char* text;
        size_t length;
        char c;
    } named[] = {{"&amp;", 5, '&'}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}};
    for (const auto& e : named) {
        if (left >= e.length && memcmp(p, e.text, e.length) == 0) {
            out += e.c;
            p += e.length;
            return true;
        }
    }
    // TinyXML drops the "&" of an entity it does not know.
    return false;
}

bool Reader::textUntil(char stop, std::string& out) {
    while (p < end && *p != stop) {
        if (*p == '&') {
            if (!entity(out)) return false;
            continue;
        }
        const char* run = p;
        while (p < end && *p != stop && *p != '&') ++p;
        out.append(run, static_cast<size_t>(p - run));
    }
    return p < end;
}

// A quoted attribute value from its opening quote; like TinyXML, refused
// when the closing quote ends the text.
bool Reader::quoted(std::string& out) {
    if (!skipSpace() || p >= end) return false;
    const char quote = *p;
    if (quote != '"' && quote != '\'') return false;
    ++p;
    out.clear();
    if (!textUntil(quote, out)) return false;
    ++p;
    return p < end;
}

bool Reader::declaration(std::unique_ptr<TiXmlDeclaration>& out) {
    p += 5;  // "<?xml"
    std::string version, encoding, standalone;
    for (;;) {
        const char* before = p;
        if (!skipSpace() || p >= end) return false;
        if (*p == '?') {
            if (end - p < 2 || p[1] != '>') return false;
            p += 2;
            break;
        }
        if (p == before || !name(mName)) return false;
        std::string* target = mName == "version"    ? &version
                              : mName == "encoding" ? &encoding
                              : mName == "standalone" ? &standalone
                                                      : nullptr;
        if (!target || !skipSpace() || p >= end || *p != '=') return false;
        ++p;
        if (!quoted(*target)) return false;
    }
    out.reset(new TiXmlDeclaration(version, encoding, standalone));
    return true;
}

bool Reader::startTag(TiXmlElement& element, bool& empty) {
    for (;;) {
        if (!skipSpace() || p >= end) return false;
        if (*p == '/') {
            if (end - p < 2 || p[1] != '>') return false;
            p += 2;
            empty = true;
            return true;
        }
        if (*p == '>') {
            ++p;
            empty = false;
            return true;
        }
        if (!name(mName) || !skipSpace() || p >= end || *p != '=') return false;
        ++p;
        if (!quoted(mValue)) return false;
        // TinyXML refuses an element with two attributes of one name.
        if (element.Attribute(mName)) return false;
        element.SetAttribute(mName, mValue);
    }
}

bool Reader::endTag(const TiXmlElement& element) {
    const std::string& tag = element.ValueStr();
    p += 2;  // "</"
    if (static_cast<size_t>(end - p) < tag.size() || memcmp(p, tag.data(), tag.size()) != 0) return false;
    p += tag.size();
    if (!skipSpace() || p >= end || *p != '>') return false;
    ++p;
    return true;
}

TiXmlElement* Reader::tree() {
    std::unique_ptr<TiXmlElement> top;
    TiXmlElement* open = nullptr;  // the element whose content is being read
    for (;;) {
        // At the "<" of a start tag.
        ++p;
        if (!name(mName)) return nullptr;
        TiXmlElement* element = new TiXmlElement(mName);
        if (open)
            open->LinkEndChild(element);
        else
            top.reset(element);
        bool empty = false;
        if (!startTag(*element, empty)) return nullptr;
        if (!empty) open = element;

        // Content up to the next start tag, or up to the end of the top.
        for (;;) {
            if (!open) return top.release();
            const char* withSpace = p;
            if (!skipSpace() || p >= end) return nullptr;
            if (*p != '<') {
                // A text keeps the white space before it; one of white space
                // only is dropped.
                p = withSpace;
                mValue.clear();
                if (!textUntil('<', mValue)) return nullptr;
                if (!blank(mValue)) open->LinkEndChild(new TiXmlText(mValue));
                continue;
            }
            if (end - p >= 2 && p[1] == '/') {
                if (!endTag(*open)) return nullptr;
                TiXmlNode* parent = open->Parent();
                open = open == top.get() ? nullptr : parent->ToElement();
                continue;
            }
            if (startsWith("<![CDATA[")) {
                const char* from = p + 9;
                const char* close = nullptr;
                for (const char* q = from; end - q >= 3; ++q) {
                    q = static_cast<const char*>(memchr(q, ']', static_cast<size_t>(end - q)));
                    if (!q || end - q < 3) break;
                    if (q[1] == ']' && q[2] == '>') {
                        close = q;
                        break;
                    }
                }
                if (!close || end - close == 3) return nullptr;
                std::unique_ptr<TiXmlText> text(new TiXmlText(std::string(from, close)));
                text->SetCDATA(true);
                open->LinkEndChild(text.release());
                p = close + 3;
                continue;
            }
            break;  // a start tag, or markup left to TinyXML
        }
        if (end - p < 2) return nullptr;
        const unsigned char next = static_cast<unsigned char>(p[1]);
        if (next >= 127 || !(alpha(next) || next == '_')) return nullptr;
    }
}

bool Reader::document(TiXmlDocument& doc) {
    if (!skipSpace() || p >= end) return false;
    std::unique_ptr<TiXmlDeclaration> declaration;
    // TinyXML takes "<?XML" alike; that is left to it.
    if (startsWith("<?xml")) {
        if (!this->declaration(declaration)) return false;
        if (!skipSpace() || p >= end) return false;
    }
    if (*p != '<' || end - p < 2) return false;
    const unsigned char first = static_cast<unsigned char>(p[1]);
    if (first >= 127 || !(alpha(first) || first == '_')) return false;
    std::unique_ptr<TiXmlElement> root(tree());
    if (!root) return false;
    // Only white space may follow; TinyXML would read more nodes.
    if (!skipSpace() || p != end) return false;
    if (declaration) doc.LinkEndChild(declaration.release());
    doc.LinkEndChild(root.release());
    return true;
}

}  // namespace

bool XmlQuickReader::read(TiXmlDocument& doc, const std::string& text) {
    // Kept white space is the form this reader follows.
    if (TiXmlBase::IsWhiteSpaceCondensed() || !doc.NoChildren()) return false;
    return Reader(text).document(doc);
}
