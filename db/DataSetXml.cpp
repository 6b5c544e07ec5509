// Walks by visitor, XML text and iteration of DataSet.
#include <iostream>
#include <iterator>
#include <sstream>
#include <strings.h>

#include <tinyxml.h>

#include "common/StringUtils.h"
#include "db/DBException.h"
#include "db/DataSet.h"
#include "db/XmlText.h"
#include "db/XmlTree.h"

DataSet::Serializer::~Serializer() = default;

// The base visitor prints the walk to standard output. A missing class or UUID becomes empty text,
// because a null char pointer must not be streamed.
void DataSet::Serializer::objectStart(bool, const char* classId, const char* uuid) {
    std::cout << "object " << (classId ? classId : "") << " " << (uuid ? uuid : "") << " start"
              << std::endl;
}

void DataSet::Serializer::objectEnd(bool) {
    std::cout << "object end" << std::endl;
}

void DataSet::Serializer::attributeStart(const std::string& name, bool) {
    std::cout << "attribute " << name << " start" << std::endl;
}

void DataSet::Serializer::attributeEnd(const std::string& name, bool) {
    std::cout << "attribute " << name << " end" << std::endl;
}

void DataSet::Serializer::value(const std::string& text, bool) {
    std::cout << "value [" << text << "]" << std::endl;
}

void DataSet::Serializer::listStart() {
    std::cout << "list start" << std::endl;
}

void DataSet::Serializer::listEnd() {
    std::cout << "list end" << std::endl;
}

// mComplete turns true when the outermost element closes, so whatever starts after that is a
// second top element.
void DataSet::Validator::checkNotComplete() const {
    if (mComplete) throw DBException("Only a single top level element is allowed");
}

// mOpen is the stack of elements still open; its top decides what may come next. An obj takes
// nothing but att, so a direct child of another kind is refused here, in value and in listStart.
void DataSet::Validator::objectStart(bool, const char*, const char*) {
    checkNotComplete();
    if (insideObject()) throw DBException("Object can be only inside <att> or <list> elements");
    mOpen.push_back(OBJECT_ELEM);
}

void DataSet::Validator::objectEnd(bool) {
    if (!mOpen.empty()) mOpen.pop_back();
    mComplete = mOpen.empty();
}

// Needs no check of mComplete: an attribute requires an open object, and while one is open the
// document is not complete. For the same reason attributeEnd never completes it.
void DataSet::Validator::attributeStart(const std::string& name, bool) {
    if (!insideObject()) throw DBException("Attribute " + name + " is not inside <obj> element");
    mOpen.push_back(ATTRIBUTE_ELEM);
}

void DataSet::Validator::attributeEnd(const std::string&, bool) {
    if (!mOpen.empty()) mOpen.pop_back();
}

void DataSet::Validator::value(const std::string& text, bool) {
    checkNotComplete();
    if (insideObject()) throw DBException("Value " + text + " can not be inside <obj> element");
    // A scalar opens nothing, so it completes the document only when it is the top element itself;
    // inside a list or attribute the stack is not empty.
    mComplete = mOpen.empty();
}

void DataSet::Validator::listStart() {
    checkNotComplete();
    if (insideObject()) throw DBException("List can not be inside <obj> element");
    mOpen.push_back(LIST_ELEM);
}

void DataSet::Validator::listEnd() {
    if (!mOpen.empty()) mOpen.pop_back();
    mComplete = mOpen.empty();
}

// A null handle makes no calls at all. If the walk throws half way, the visitor has seen starts
// without their ends.
void DataSet::serialize(Serializer* s) const {
    if (node) serialize(s, node, true);
}

void DataSet::serialize(Serializer* s, TiXmlNode* xmlNode, bool first) const {
    TiXmlElement* element = xmlNode ? xmlNode->ToElement() : nullptr;
    // Text and comments between elements are passed over here.
    if (!element) return;
    const char* tag = element->Value();
    if (strcasecmp(tag, "obj") == 0) {
        s->objectStart(first, element->Attribute("class"), element->Attribute(UUID_ATTRIBUTE));
        serializeChildren(s, element);
        s->objectEnd(first);
    } else if (strcasecmp(tag, "list") == 0) {
        s->listStart();
        serializeChildren(s, element);
        s->listEnd();
    } else if (strcasecmp(tag, "att") == 0) {
        const char* id = element->Attribute("id");
        if (!id) throw DBException(std::string("Attribute ") + tag + " has no id");
        std::string name = id;
        s->attributeStart(name, first);
        serializeChildren(s, element);
        s->attributeEnd(name, first);
    } else if (strcasecmp(tag, "val") == 0) {
        // GetText gives null for a val without a text node, and the visitor then sees empty text.
        const char* text = element->GetText();
        s->value(text ? text : "", first);
    } else {
        throw DBException(std::string("Unknown XML element ") + tag);
    }
}

void DataSet::serializeChildren(Serializer* s, TiXmlNode* parent) const {
    for (TiXmlNode* child = parent->FirstChild(); child; child = child->NextSibling())
        serialize(s, child, child == parent->FirstChild());
}

// Reads the stream to its end, so nothing after the document is left for the caller.
DataSet DataSet::deserialize(std::istream* in) {
    std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    return fromXML(text);
}

// Text without any element, be it empty or just a declaration or comment, gives null; other parse
// faults throw. The depth limit is handed to the parser, so the recursive walks afterwards meet a
// bounded tree.
DataSet DataSet::fromXML(const std::string& text) {
    boost::shared_ptr<TiXmlDocument> doc(new TiXmlDocument(), XmlTree::RootDeleter());
    std::string fault;
    if (!XmlText::parse(*doc, text, MAX_XML_DEPTH, &fault)) {
        if (doc->Error() && doc->ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) return NullDataSet;
        throw DBException("Invalid xml document - " + fault);
    }
    TiXmlElement* top = doc->FirstChildElement();
    if (!top) return NullDataSet;
    XmlText::tidyValue(top);
    // The tree stays in the parsed document, which the handles keep: no copy.
    for (TiXmlNode* other = doc->FirstChild(); other;) {
        // RemoveChild deletes the node, so its successor has to be fetched first.
        TiXmlNode* next = other->NextSibling();
        if (other != top) doc->RemoveChild(other);
        other = next;
    }
    // The pointer shares ownership with doc but points at top, so the document lives as long as a
    // handle into it.
    DataSet result(boost::shared_ptr<TiXmlElement>(doc, top), top);
    Validator validator;
    // This walk is the structural check: Validator refuses misplaced elements, serialize itself
    // unknown tags and an att without id. The exception leaves before the caller gets a handle.
    result.serialize(&validator);
    return result;
}

std::string DataSet::toXML(DataSet d) {
    if (!d.node) return "";
    return XmlText::print(*d.node, false);
}

void DataSet::serialize(std::ostream* out) const {
    if (node) *out << XmlText::print(*node, false);
}

void DataSet::printXML() const {
    if (!node) return;
    std::cout << XmlText::print(*node, true) << std::flush;
}

// An empty list or object has no first child, so the iterator starts out equal to end().
DataSet::Iterator DataSet::begin() const {
    requireNode();
    if (isType(VALUE)) throw DBException("Can't iterate over scalar value");
    return Iterator(root, node->FirstChildElement());
}

// Holds neither tree nor element. An iterator that has run off its list still holds the tree, yet
// has to compare equal to this one.
DataSet::Iterator DataSet::end() const {
    return Iterator();
}

DataSet::Iterator::Iterator() = default;

DataSet::Iterator::Iterator(boost::shared_ptr<TiXmlElement> r, TiXmlElement* current)
    : mRoot(std::move(r)), mCurrent(current) {
    cacheName();
}

// The name is a pointer into the element's id attribute, not a copy, so it is good while that
// attribute is. List elements have no id and give null.
void DataSet::Iterator::cacheName() {
    mName = mCurrent ? mCurrent->Attribute("id") : nullptr;
}

// Advancing at the end does nothing. The step reads the current element, which must therefore
// still exist.
DataSet::Iterator& DataSet::Iterator::operator++() {
    if (mCurrent) {
        mCurrent = mCurrent->NextSiblingElement();
        cacheName();
    }
    return *this;
}

DataSet::Iterator DataSet::Iterator::operator++(int) {
    Iterator before = *this;
    ++*this;
    return before;
}

// The handle shares the tree with the iterator and may outlive it.
DataSet DataSet::Iterator::operator*() const {
    return DataSet(mRoot, mCurrent);
}
