#pragma once

#include <memory>
#include <string>

#include <tinyxml.h>

#include "db/DataSetUserData.h"

// The one way DataSet changes the structure of a TinyXML tree. TinyXML never
// frees an element's user data and copies the pointer as it is on Clone; a
// list's index lives there, so every removal, replacement, insertion, copy and
// root deletion goes through here: indexes of a removed subtree are freed, and
// a copy gets its own index whose entries point at the copied children.
// Stateless; a tree belongs to one thread at a time.
class XmlTree {
public:
    // The index a list element carries, or null.
    static DataSetUserData* indexOf(const TiXmlElement* element);
    // Replaces (and frees) the element's index; null just frees it.
    static void setIndex(TiXmlElement* element, std::unique_ptr<DataSetUserData> index);

    // A detached deep copy with indexes of its own. The caller owns it.
    static TiXmlElement* clone(const TiXmlElement& source);
    // Deletes a detached node with its indexes.
    static void deleteNode(TiXmlNode* node);
    // Unlinks a child and deletes it with its indexes.
    static void removeChild(TiXmlNode* parent, TiXmlNode* child);
    // Copies value into the tree in place of old (deleted); returns the copy.
    static TiXmlElement* replaceChild(TiXmlNode* parent, TiXmlNode* old, const TiXmlElement& value);
    // Copies value in before `before`; returns the copy.
    static TiXmlElement* insertBefore(TiXmlNode* parent, TiXmlNode* before, const TiXmlElement& value);
    // Copies value in as the last child; returns the copy.
    static TiXmlElement* insertEnd(TiXmlNode* parent, const TiXmlElement& value);

    // The node after node in a pre-order walk of root's subtree, null at the
    // end; without recursion, since trees may be deeper than the stack likes.
    static TiXmlNode* nextInWalk(TiXmlNode* node, const TiXmlNode* root);
    static const TiXmlNode* nextInWalk(const TiXmlNode* node, const TiXmlNode* root);

    // TinyXML keeps white space only when told so, once, before any parse.
    // Thread-safe; every parser of configuration XML calls it first.
    static void prepareParsing();
    // Whether no element of the text nests deeper than limit, judged before
    // TinyXML's recursive parser sees the text. Markup that TinyXML might
    // split two ways counts as too deep; fault then tells why.
    static bool nestingWithin(const std::string& text, unsigned limit, std::string* fault = nullptr);

    // Deleter of a tree's topmost element, for the shared pointer that owns it.
    struct RootDeleter {
        void operator()(TiXmlElement* root) const { deleteNode(root); }
        // A tree kept in the document it was parsed into.
        void operator()(TiXmlDocument* doc) const { deleteNode(doc); }
    };

private:
    static void freeIndexes(TiXmlNode* subtree);
    // Keeps an indexed list's child count as an element joins or leaves it.
    static void countChild(TiXmlNode* parent, const TiXmlNode* child, int delta);
    static void remapIndexes(const TiXmlNode& source, TiXmlNode* copy);
};
