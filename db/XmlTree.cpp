#include "db/XmlTree.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unordered_map>
#include <vector>

namespace {

template <typename Node>
Node* nextInPreOrder(Node* node, const TiXmlNode* root) {
    if (node->FirstChild()) return node->FirstChild();
    while (node != root && !node->NextSibling()) node = node->Parent();
    if (node == root) return nullptr;
    return node->NextSibling();
}

std::unique_ptr<DataSetUserData> remapped(const DataSetUserData& from, const TiXmlElement& source,
                                          TiXmlElement* copy) {
    std::unordered_map<const TiXmlElement*, TiXmlElement*> table;
    const TiXmlElement* s = source.FirstChildElement();
    TiXmlElement* c = copy->FirstChildElement();
    for (; s && c; s = s->NextSiblingElement(), c = c->NextSiblingElement()) table[s] = c;

    std::unique_ptr<DataSetUserData> index(new DataSetUserData(from.caseSensitive));
    index->children = from.children;
    const DataSetUserData::ElementMap* src[] = {&from.keyMap, &from.uuidMap, &from.uniqueMap};
    DataSetUserData::ElementMap* dst[] = {&index->keyMap, &index->uuidMap, &index->uniqueMap};
    for (int m = 0; m < 3; ++m) {
        for (const auto& entry : *src[m]) {
            auto found = table.find(entry.second);
            if (found != table.end()) dst[m]->emplace_hint(dst[m]->end(), entry.first, found->second);
        }
    }
    return index;
}

}  // namespace

TiXmlNode* XmlTree::nextInWalk(TiXmlNode* node, const TiXmlNode* root) {
    return nextInPreOrder(node, root);
}

const TiXmlNode* XmlTree::nextInWalk(const TiXmlNode* node, const TiXmlNode* root) {
    return nextInPreOrder(node, root);
}

DataSetUserData* XmlTree::indexOf(const TiXmlElement* element) {
    return element ? static_cast<DataSetUserData*>(const_cast<void*>(element->GetUserData()))
                   : nullptr;
}

void XmlTree::setIndex(TiXmlElement* element, std::unique_ptr<DataSetUserData> index) {
    delete indexOf(element);
    if (index) {
        int n = 0;
        for (const TiXmlElement* c = element->FirstChildElement(); c; c = c->NextSiblingElement()) ++n;
        index->children = n;
    }
    element->SetUserData(index.release());
}

void XmlTree::countChild(TiXmlNode* parent, const TiXmlNode* child, int delta) {
    if (!child->ToElement() || !parent->ToElement()) return;
    if (DataSetUserData* index = indexOf(parent->ToElement())) index->children += delta;
}

void XmlTree::freeIndexes(TiXmlNode* subtree) {
    for (TiXmlNode* n = subtree; n; n = nextInWalk(n, subtree)) {
        if (n->GetUserData()) {
            delete static_cast<DataSetUserData*>(n->GetUserData());
            n->SetUserData(nullptr);
        }
    }
}

void XmlTree::remapIndexes(const TiXmlNode& source, TiXmlNode* copy) {
    // TinyXML copied the pointers: drop them all first, so no failure below
    // can leave the copy sharing an index with its source.
    for (TiXmlNode* n = copy; n; n = nextInWalk(n, copy)) n->SetUserData(nullptr);
    const TiXmlNode* s = &source;
    TiXmlNode* c = copy;
    while (s && c) {
        const DataSetUserData* index = static_cast<const DataSetUserData*>(s->GetUserData());
        if (index && s->ToElement() && c->ToElement())
            c->SetUserData(remapped(*index, *s->ToElement(), c->ToElement()).release());
        s = nextInWalk(s, &source);
        c = nextInWalk(c, copy);
    }
}

TiXmlElement* XmlTree::clone(const TiXmlElement& source) {
    std::unique_ptr<TiXmlNode> copy(source.Clone());
    if (!copy) return nullptr;
    try {
        remapIndexes(source, copy.get());
    } catch (...) {
        deleteNode(copy.release());
        throw;
    }
    return copy.release()->ToElement();
}

void XmlTree::deleteNode(TiXmlNode* node) {
    if (!node) return;
    freeIndexes(node);
    delete node;
}

void XmlTree::removeChild(TiXmlNode* parent, TiXmlNode* child) {
    if (!parent || !child || child->Parent() != parent) return;
    freeIndexes(child);
    countChild(parent, child, -1);
    parent->RemoveChild(child);
}

TiXmlElement* XmlTree::replaceChild(TiXmlNode* parent, TiXmlNode* old, const TiXmlElement& value) {
    if (!parent || !old || old->Parent() != parent) return nullptr;
    // Insert first: value may lie below old.
    TiXmlElement* copy = insertBefore(parent, old, value);
    removeChild(parent, old);
    return copy;
}

namespace {

bool isWithin(const TiXmlNode* node, const TiXmlNode& subtree) {
    for (; node; node = node->Parent())
        if (node == &subtree) return true;
    return false;
}

}  // namespace

TiXmlElement* XmlTree::insertBefore(TiXmlNode* parent, TiXmlNode* before, const TiXmlElement& value) {
    // A copy linked inside value itself would change value while its indexes
    // are remapped: copy it apart first.
    if (isWithin(parent, value)) {
        std::unique_ptr<TiXmlElement, RootDeleter> apart(clone(value));
        return apart ? insertBefore(parent, before, *apart) : nullptr;
    }
    // TinyXML clones value with its index pointers: remap them at once.
    TiXmlNode* copy = parent->InsertBeforeChild(before, value);
    if (!copy) return nullptr;
    countChild(parent, copy, 1);
    remapIndexes(value, copy);
    return copy->ToElement();
}

TiXmlElement* XmlTree::insertEnd(TiXmlNode* parent, const TiXmlElement& value) {
    if (isWithin(parent, value)) {
        std::unique_ptr<TiXmlElement, RootDeleter> apart(clone(value));
        return apart ? insertEnd(parent, *apart) : nullptr;
    }
    TiXmlNode* copy = parent->InsertEndChild(value);
    if (!copy) return nullptr;
    countChild(parent, copy, 1);
    remapIndexes(value, copy);
    return copy->ToElement();
}

void XmlTree::prepareParsing() {
    static std::once_flag once;
    std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });
}

bool XmlTree::nestingWithin(const std::string& text, unsigned limit, std::string* fault) {
    // This count ends every tag at its first ">" and so cannot follow quotes
    // the way TinyXML's parser does. Only markup that reads alike either way
    // is judged; the rest is refused, else a quoted ">" could hide elements
    // from this count that the parser nests.
    auto refuse = [fault](const std::string& why) {
        if (fault) *fault = why;
        return false;
    };
    unsigned depth = 0;
    size_t i = 0;
    const size_t n = text.size();
    auto skipPast = [&](const char* end) {
        size_t at = text.find(end, i);
        i = at == std::string::npos ? n : at + std::char_traits<char>::length(end);
    };
    // Moves past the first ">" of a tag (where stream input ends it); false
    // when a quote is open there, so the parser would read on.
    bool selfClosing = false;
    auto tagEnd = [&]() {
        const void* close = memchr(text.data() + i, '>', n - i);
        size_t end = close ? static_cast<size_t>(static_cast<const char*>(close) - text.data()) : n;
        char quote = 0;
        for (size_t j = i; j < end; ++j) {
            char c = text[j];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            }
        }
        selfClosing = end < n && end > i && text[end - 1] == '/';
        i = end < n ? end + 1 : n;
        return !quote || end == n;
    };
    const char* const t = text.data();
    // Whether the text at lt begins with the literal word.
    auto at = [&](size_t lt, const char* word) {
        size_t length = std::char_traits<char>::length(word);
        return n - lt >= length && memcmp(t + lt, word, length) == 0;
    };
    while (i < n) {
        const void* found = memchr(t + i, '<', n - i);
        if (!found) break;
        size_t lt = static_cast<size_t>(static_cast<const char*>(found) - t);
        i = lt + 1;
        if (i < n && t[i] != '!' && t[i] != '?' && t[i] != '/') {
            // An element's start tag: by far the most common.
            if (!tagEnd()) return refuse("quote left open in a tag");
            if (!selfClosing && ++depth > limit)
                return refuse("elements nested deeper than " + std::to_string(limit) + " levels");
        } else if (at(lt, "<!--")) {
            // Stream input ends "<!-->" at once, the parser does not.
            if (at(lt, "<!-->") || at(lt, "<!--->"))
                return refuse("malformed comment");
            i = lt + 4;
            skipPast("-->");
        } else if (at(lt, "<![CDATA[")) {
            i = lt + 9;
            skipPast("]]>");
        } else if (at(lt, "<?")) {
            // The parser honours quotes in a declaration only.
            if (strncasecmp(text.c_str() + lt, "<?xml", 5) != 0)
                skipPast(">");
            else if (!tagEnd())
                return refuse("quote left open in a tag");
        } else if (at(lt, "<!")) {
            skipPast(">");
        } else if (at(lt, "</")) {
            if (depth > 0) --depth;
            skipPast(">");
        } else {
            if (!tagEnd()) return refuse("quote left open in a tag");
            if (!selfClosing && ++depth > limit)
                return refuse("elements nested deeper than " + std::to_string(limit) + " levels");
        }
    }
    return true;
}
