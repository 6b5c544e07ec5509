#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

class TiXmlElement;
class TiXmlNode;
class tDateTime;

// Name of the XML attribute holding an object's UUID.
constexpr const char UUID_ATTRIBUTE[] = "uuid";

// The value type of the configuration layer: a handle on a TinyXML tree of
// "obj", "att", "list" and "val" elements. Copies of a handle share the tree;
// only clone() copies it. Takes no locks: a tree and every handle on it belong
// to one thread at a time (main thread only, in the daemon). Misuse throws the
// database exceptions of db/DBException.h.
class DataSet {
public:
    enum Type { OBJECT = 0, LIST = 1, VALUE = 2 };

    // Visitor over a tree; the defaults trace each call to standard output.
    class Serializer {
    public:
        virtual ~Serializer();
        virtual void objectStart(bool first, const char* classId, const char* uuid);
        virtual void objectEnd(bool first);
        virtual void attributeStart(const std::string& name, bool first);
        virtual void attributeEnd(const std::string& name, bool first);
        virtual void value(const std::string& text, bool first);
        virtual void listStart();
        virtual void listEnd();
    };

    // Checks the structure of a tree built from text. Good for one walk.
    class Validator : public Serializer {
    public:
        enum elemType { OBJECT_ELEM, ATTRIBUTE_ELEM, LIST_ELEM };

        void objectStart(bool first, const char* classId, const char* uuid) override;
        void objectEnd(bool first) override;
        void attributeStart(const std::string& name, bool first) override;
        void attributeEnd(const std::string& name, bool first) override;
        void value(const std::string& text, bool first) override;
        void listStart() override;
        void listEnd() override;

    private:
        bool insideObject() const { return !mOpen.empty() && mOpen.back() == OBJECT_ELEM; }
        void checkNotComplete() const;

        std::vector<elemType> mOpen;
        bool mComplete = false;
    };

    // Forward iterator over the children of an object (its attributes) or a
    // list; keeps the tree alive.
    class Iterator {
    public:
        Iterator();
        Iterator(boost::shared_ptr<TiXmlElement> root, TiXmlElement* current);

        Iterator& operator++();
        Iterator operator++(int);
        DataSet operator*() const;
        // The attribute's name while iterating an object; null in a list.
        const char* getName() const { return mName; }
        bool operator==(const Iterator& other) const { return mCurrent == other.mCurrent; }
        bool operator!=(const Iterator& other) const { return mCurrent != other.mCurrent; }

        TiXmlElement* element() const { return mCurrent; }
        const boost::shared_ptr<TiXmlElement>& tree() const { return mRoot; }

    private:
        void cacheName();

        boost::shared_ptr<TiXmlElement> mRoot;
        TiXmlElement* mCurrent = nullptr;
        const char* mName = nullptr;
    };

    static const DataSet NullDataSet;

    // Handles and construction.
    DataSet();
    DataSet(const DataSet& other);
    DataSet(Type type, const char* typeData, const char* uuid, bool caseSensitive);
    DataSet(const char* text);
    DataSet(const tDateTime& t);
    DataSet(int n);
    DataSet(long long n);
    explicit DataSet(bool b);
    DataSet(double d);
    DataSet(boost::shared_ptr<TiXmlElement> root, TiXmlElement* element);
    // Takes ownership of element as the topmost element of a new tree.
    explicit DataSet(TiXmlElement* element);
    ~DataSet();

    DataSet& operator=(const DataSet& other);
    // Identity of the designated element; equal() compares content.
    bool operator==(const DataSet& other) const { return node == other.node; }
    bool operator!=(const DataSet& other) const { return node != other.node; }

    TiXmlElement* getElement() const { return node; }
    const boost::shared_ptr<TiXmlElement>& getRoot() const { return root; }

    // Kinds and class.
    static const char* type2element(Type type);
    static Type element2type(const char* name);
    static bool element_is_type(const char* name, Type type);
    bool isType(Type type) const;
    const char* getType() const;
    bool isArrayElement() const;
    const char* getClass() const;
    void setTypeData(const char* typeData);

    // Scalars.
    std::string value() const;
    std::string value(const char* defaultValue) const;
    void setValue(const std::string& text);
    int intValue() const;
    int intValue(int defaultValue) const;
    long long int64Value() const;
    long long intValue(long long defaultValue) const;
    bool boolValue() const;
    bool boolValue(bool defaultValue) const;
    double doubleValue() const;

    bool primaryKeyNeedsUpdate(DataSet& oldCopy, DataSet& element, DataSet& list,
                               const char* keyName);
    bool isAttributePrimaryKey(DataSet& copy, DataSet& list, const char* name);

    // Paths: reading.
    DataSet get(const char* path) const;
    DataSet get(std::string path) const;
    DataSet get(std::vector<std::string>& steps) const;
    DataSet advancePath(std::vector<std::string>& steps, unsigned int count) const;
    DataSet getSubPath(const char* path, unsigned int skip) const;
    DataSet getByKey(int n) const;
    DataSet getAttribute(const char* name) const;
    bool isExist(const char* name) const;
    // The "att" element of the attribute name, null when there is none.
    TiXmlElement* attributeSlot(const char* name) const;
    DataSet get(int index) const;
    DataSet getIndex(int index) const;
    int length() const;
    static TiXmlElement* getAttributeByNameImpl(TiXmlElement* object, const char* name);
    static TiXmlElement* getAttributeByName(TiXmlElement* object, const char* name);
    static TiXmlElement* getChildByIdx(TiXmlElement* list, int index);

    // Paths: writing.
    DataSet set(const char* path, DataSet value);
    DataSet set(std::vector<std::string>& steps, DataSet& value);
    DataSet setAttribute(const char* name, DataSet value);
    DataSet set(int index, DataSet value);
    DataSet setByPrimaryKey(const char* key, DataSet& value);
    DataSet setByUUID(const char* uuid, DataSet& value);
    DataSet setElem(TiXmlElement* old, DataSet& value);

    // Paths: adding.
    int add(DataSet value, int pos = -1, bool noUUID = false);
    int add(std::vector<std::string>& steps, DataSet value, int pos = -1);

    // Paths: removing. Each returns what it removed as a detached copy.
    DataSet remove(const char* name);
    DataSet remove(int index);
    DataSet removeByPrimaryKey(const char* key);
    DataSet removeByUUID(const char* uuid);
    DataSet removeElem(TiXmlElement* element);
    DataSet remove(std::vector<std::string>& steps);
    DataSet removeByName(const char* name);
    Iterator remove(const Iterator& it);
    Iterator removeElem(const Iterator& it);

    // List indexes, primary keys and UUIDs.
    void createIndex(const char* keyName, const char* uniqueName, bool caseSensitive);
    const char* getPrimaryKey() const;
    const char* getUniqueField() const;
    bool hasIndexes() const;
    void resetPrimaryKey();
    void updateIndex(DataSet* added, DataSet* removed);
    void verifyPrimaryKey(const char* key) const;
    DataSet getByPrimaryKey(const char* key, bool throwIfMissing) const;
    DataSet findByPrimaryKey(const char* key) const;
    DataSet getByUUID(const char* uuid) const;
    bool hasUUID() const;
    const char* getUUIDstr() const;
    bool generateUUID();
    std::string getUUIDBase64() const;
    DataSet query(const std::string& filter);
    DataSet querySingle(const std::string& filter);

    // Cloning, comparison and joins.
    DataSet clone() const;
    bool equal(DataSet other, bool byUUID) const;
    int numAtrributes() const;
    int getDifferences(DataSet other, std::vector<std::string>& names, bool byUUID) const;
    void verifyComparisonChild(TiXmlElement* child, bool byUUID) const;
    void compareLists(DataSet& other, DataSet& onlyInOther, DataSet& onlyInThis,
                      DataSet& changedThis, DataSet& changedOther, bool byUUID);
    void compareScalarLists(DataSet& other, DataSet& onlyInOther, DataSet& onlyInThis);
    static DataSet joinListsByPrimaryKey(std::vector<std::pair<std::string, DataSet> >& lists);

    // Walks and XML text.
    void serialize(Serializer* s) const;
    void serialize(Serializer* s, TiXmlNode* node, bool first) const;
    void serializeChildren(Serializer* s, TiXmlNode* parent) const;
    static DataSet fromXML(const std::string& xml);
    static DataSet deserialize(std::istream* in);
    static std::string toXML(DataSet d);
    void serialize(std::ostream* out) const;
    void printXML() const;
    Iterator begin() const;
    Iterator end() const;

    // Deepest element nesting accepted in XML text from outside.
    static const unsigned MAX_XML_DEPTH = 128;

private:
    void requireNode() const;
    void requireKind(Type type) const;
    TiXmlElement* parentElement() const;
    std::string keyValueOf(DataSet& element, const char* keyName) const;
    static std::uintptr_t ident(const TiXmlElement* e) { return reinterpret_cast<std::uintptr_t>(e); }
    // removedElement: the element whose entries go (0: any entry under the
    // removed texts), taken as a number since it may be deleted already.
    void updateIndexOf(DataSet* added, DataSet* removed, std::uintptr_t removedElement);
    void indexRemove(DataSet& removed, std::uintptr_t original);
    void indexAdd(DataSet& added);
    DataSet detachedCopy(const TiXmlElement* element) const;
    DataSet setAtStep(DataSet& current, const std::string& step, DataSet& value);
    DataSet walkStep(const DataSet& current, const std::string& step, bool forWrite) const;

    boost::shared_ptr<TiXmlElement> root;
    TiXmlElement* node;
};
