/*
 * Implements the core of a handle on a TinyXML tree: construction, kind checks, scalar reads and
 * writes, and detection of edits that touch a list's primary key. A handle pairs a shared root,
 * which keeps the whole tree alive, with a raw pointer to the element it designates. Scalar
 * constructors build a one-element tree, and typed reads go through value() and then parse the
 * text. A write collects the old key state first, changes the text next and updates the list index
 * last, because the index needs both the old and the new key.
 */
#include "db/DataSet.h"

#include <tinyxml.h>

#include "common/StringUtils.h"
#include "common/TimeDate.h"
#include "common/uuidString.h"
#include "db/DBException.h"
#include "db/XmlTree.h"

const DataSet DataSet::NullDataSet;

namespace {

// Indexed by the Type values 0 to 2, so the order must match the enum.
const char* const kElementNames[] = {"obj", "list", "val"};

boost::shared_ptr<TiXmlElement> ownedRoot(TiXmlElement* element) {
    return boost::shared_ptr<TiXmlElement>(element, XmlTree::RootDeleter());
}

// The designated element of a handle built on element: an att is stepped into.
TiXmlElement* designated(TiXmlElement* element) {
    // An att without a child element yields null, so the resulting handle counts as null although
    // it may still hold a root.
    if (element && element->ValueStr() == "att") return element->FirstChildElement();
    return element;
}

// Gives the val a text child even for an empty string; setValue() relies on that child being
// there.
DataSet newScalar(const std::string& text) {
    std::unique_ptr<TiXmlElement> val(new TiXmlElement("val"));
    val->LinkEndChild(new TiXmlText(text));
    return DataSet(val.release());
}

}  // namespace

DataSet::DataSet() : node(nullptr) {}

DataSet::DataSet(const DataSet& other) : root(other.root), node(other.node) {}

DataSet::DataSet(Type type, const char* typeData, const char* uuid, bool caseSensitive)
    : node(nullptr) {
    // Builds into a local handle that owns the element, so an exception on the way frees it and
    // this handle is assigned only a finished tree. For an object typeData is the class, for a
    // list it is the key name; a scalar accepts none.
    const char* name = type2element(type);
    if (!name) throw TypeMismatchEx("", "");
    DataSet made(new TiXmlElement(name));
    if (!typeData) {
        if (type == LIST) made.createIndex(nullptr, nullptr, false);
    } else if (type == OBJECT) {
        made.node->SetAttribute("class", typeData);
        if (uuid) made.node->SetAttribute(UUID_ATTRIBUTE, uuidString(uuid).stringVal());
    } else if (type == LIST) {
        made.createIndex(typeData, nullptr, caseSensitive);
    } else {
        throw DBException("Specifying type data is legal for objects and lists only");
    }
    *this = made;
}

DataSet::DataSet(const char* text) : node(nullptr) {
    // Null text leaves a null handle, while an empty string makes a real val element.
    if (text) *this = newScalar(text);
}

DataSet::DataSet(const tDateTime& t) : DataSet(newScalar(t.strVal())) {}

DataSet::DataSet(int n) : DataSet(newScalar(StringUtils::i2s(n))) {}

DataSet::DataSet(long long n) : DataSet(newScalar(StringUtils::i642s(n))) {}

DataSet::DataSet(bool b) : DataSet(newScalar(StringUtils::b2s(b))) {}

DataSet::DataSet(double d) : DataSet(newScalar(StringUtils::d2s(d))) {}

// The element may sit anywhere below r; sharing r is what keeps the raw node pointer valid.
DataSet::DataSet(boost::shared_ptr<TiXmlElement> r, TiXmlElement* element)
    : root(std::move(r)), node(designated(element)) {}

DataSet::DataSet(TiXmlElement* element) : node(nullptr) {
    if (!element) return;
    root = ownedRoot(element);
    node = designated(element);
}

DataSet::~DataSet() = default;

DataSet& DataSet::operator=(const DataSet& other) {
    root = other.root;
    node = other.node;
    return *this;
}

void DataSet::requireNode() const {
    if (!node) throw NullValueAccessEx();
}

// A null handle is reported before a wrong kind, so callers can tell the two apart by exception
// type.
void DataSet::requireKind(Type type) const {
    requireNode();
    if (!element_is_type(node->Value(), type)) throw TypeMismatchEx(node->Value(), type2element(type));
}

TiXmlElement* DataSet::parentElement() const {
    if (!node || !node->Parent()) return nullptr;
    return node->Parent()->ToElement();
}

const char* DataSet::type2element(Type type) {
    if (type < OBJECT || type > VALUE) return nullptr;
    return kElementNames[type];
}

// Throws for any name outside the table, including null and "att", which is a container and not a
// kind.
DataSet::Type DataSet::element2type(const char* name) {
    for (int t = OBJECT; t <= VALUE; ++t)
        if (name && std::string(name) == kElementNames[t]) return static_cast<Type>(t);
    throw TypeMismatchEx(name ? name : "", "");
}

bool DataSet::element_is_type(const char* name, Type type) {
    const char* expected = type2element(type);
    return expected && name && std::string(name) == expected;
}

bool DataSet::isType(Type type) const {
    requireNode();
    return element_is_type(node->Value(), type);
}

const char* DataSet::getType() const {
    requireNode();
    return node->Value();
}

bool DataSet::isArrayElement() const {
    TiXmlElement* parent = parentElement();
    return parent && parent->ValueStr() == "list";
}

const char* DataSet::getClass() const {
    requireKind(OBJECT);
    return node->Attribute("class");
}

void DataSet::setTypeData(const char* typeData) {
    requireNode();
    if (isType(OBJECT)) {
        node->SetAttribute("class", typeData ? typeData : "");
    } else if (isType(LIST)) {
        // The unique field's name is copied before the index is rebuilt, so it does not depend on
        // storage that createIndex() may rewrite. A null result is passed on as null, not as an
        // empty name.
        std::string unique = getUniqueField() ? getUniqueField() : "";
        createIndex(typeData, getUniqueField() ? unique.c_str() : nullptr, false);
    } else {
        throw TypeMismatchEx(node->Value(), "obj or list");
    }
}

std::string DataSet::value() const {
    requireKind(VALUE);
    const char* text = node->GetText();
    return text ? text : "";
}

// The default replaces only a null handle. A val without text still gives "", and an object or
// list still throws.
std::string DataSet::value(const char* defaultValue) const {
    if (!node) return defaultValue ? defaultValue : "";
    return value();
}

void DataSet::setValue(const std::string& text) {
    requireNode();
    TiXmlNode* textNode = node->FirstChild();
    if (!textNode) throw NullValueAccessEx();
    if (!isType(VALUE)) throw TypeMismatchEx(node->Value(), "val");
    DataSet oldCopy, element, list;
    // Must run before the text changes, since oldCopy has to capture the old key. Changing a keyed
    // scalar from "a" to "b" leaves "a" in oldCopy and "b" in element, and the index entry moves
    // from one to the other.
    bool rekey = primaryKeyNeedsUpdate(oldCopy, element, list, nullptr);
    textNode->SetValue(text);
    if (rekey) list.updateIndexOf(&element, &oldCopy, ident(element.node));
}

int DataSet::intValue() const {
    int n = 0;
    if (!StringUtils::s2i(value(), n)) throw TypeMismatchEx("number");
    return n;
}

// Unlike intValue(), never throws for a null handle, another kind, missing text or text that does
// not parse; each gives the default. The argument's type selects the overload: 0 reads an int, 0LL
// a 64-bit number.
int DataSet::intValue(int defaultValue) const {
    if (!node || !element_is_type(node->Value(), VALUE) || !node->GetText()) return defaultValue;
    int n = defaultValue;
    return StringUtils::s2i(node->GetText(), n) ? n : defaultValue;
}

long long DataSet::int64Value() const {
    long long n = 0;
    if (!StringUtils::s2i64(value(), n)) throw TypeMismatchEx("number");
    return n;
}

long long DataSet::intValue(long long defaultValue) const {
    if (!node || !element_is_type(node->Value(), VALUE) || !node->GetText()) return defaultValue;
    long long n = defaultValue;
    return StringUtils::s2i64(node->GetText(), n) ? n : defaultValue;
}

bool DataSet::boolValue() const {
    bool b = false;
    if (!StringUtils::s2b(value(), b)) throw TypeMismatchEx("string", "bool");
    return b;
}

bool DataSet::boolValue(bool defaultValue) const {
    if (!node || !element_is_type(node->Value(), VALUE) || !node->GetText()) return defaultValue;
    bool b = defaultValue;
    return StringUtils::s2b(node->GetText(), b) ? b : defaultValue;
}

double DataSet::doubleValue() const {
    double d = 0;
    if (!StringUtils::s2d(value(), d)) throw TypeMismatchEx("number");
    return d;
}

// Tells whether an edit here changes a key of an enclosing indexed list, and fills the outputs for
// updateIndexOf(). It covers an object whose attribute keyName is edited, a scalar directly in a
// list, and a scalar held by an attribute of a listed object. The outputs are meaningful only when
// it returns true.
bool DataSet::primaryKeyNeedsUpdate(DataSet& oldCopy, DataSet& element, DataSet& list,
                                    const char* keyName) {
    requireNode();
    TiXmlElement* parent = parentElement();
    if (!parent) return false;
    if (isAttributePrimaryKey(oldCopy, list, keyName)) {
        element = *this;
        return true;
    }
    if (isType(VALUE) && parent->ValueStr() == "list" && XmlTree::indexOf(parent) &&
        parent->Attribute("key")) {
        oldCopy = newScalar(value());
        element = *this;
        list = DataSet(root, parent);
        return true;
    }
    // Climbs from val through att to the object. With a list keyed by "id", editing the val under
    // the att "id" makes the object the element to reindex; editing the att "name" returns false.
    if (isType(VALUE) && parent->ValueStr() == "att" && parent->Parent() &&
        parent->Parent()->ToElement()) {
        element = DataSet(root, parent->Parent()->ToElement());
        return element.isAttributePrimaryKey(oldCopy, list, parent->Attribute("id"));
    }
    return false;
}

// True when this object is in an indexed list whose key is exactly name, case included. On false
// neither output is touched.
bool DataSet::isAttributePrimaryKey(DataSet& copy, DataSet& list, const char* name) {
    if (!name || !node || !isType(OBJECT)) return false;
    TiXmlElement* parent = parentElement();
    if (!parent || parent->ValueStr() != "list" || !XmlTree::indexOf(parent)) return false;
    const char* key = parent->Attribute("key");
    if (!key || std::string(key) != name) return false;
    // The copy is detached, so it keeps the old key after the live element is edited.
    copy = detachedCopy(node);
    list = DataSet(root, parent);
    return true;
}

DataSet DataSet::detachedCopy(const TiXmlElement* element) const {
    if (!element) return NullDataSet;
    // The clone becomes the topmost element of its own tree, sharing nothing with this one.
    return DataSet(XmlTree::clone(*element));
}
