#pragma once

#include <string>

#include "db/DataSet.h"

// Renders a value as indented text for a terminal: objects in braces with
// their class and id, one attribute a line, values in double quotes, lists
// in brackets; lines end in CR LF. One object serves one rendering.
class PrettyPrint : public DataSet::Serializer {
public:
    void objectStart(bool first, const char* classId, const char* uuid) override;
    void objectEnd(bool first) override;
    void attributeStart(const std::string& name, bool first) override;
    void attributeEnd(const std::string& name, bool first) override;
    void value(const std::string& text, bool first) override;
    void listStart() override;
    void listEnd() override;

    const std::string& text() const { return mText; }

    // The rendering of value.
    static std::string render(const DataSet& value);

private:
    void newline();
    void ident();

    std::string mText;
    int mLevel = 0;
    bool mAtLineStart = false;
};
