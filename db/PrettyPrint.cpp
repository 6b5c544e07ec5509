/*
 * Renders a DataSet as indented text for reading: serialize calls back for each part, and the
 * callbacks append to mText. mLevel holds the nesting depth, and mAtLineStart tells whether the
 * current line still needs its indent.
 */
#include "db/PrettyPrint.h"

void PrettyPrint::newline() {
    mText += "\r\n";
    mAtLineStart = true;
}

// Pads a line once, by three spaces a level (six at level 2); further calls on that line do
// nothing, so callers need not check.
void PrettyPrint::ident() {
    if (!mAtLineStart) return;
    if (mLevel > 0) mText.append(static_cast<size_t>(mLevel) * 3, ' ');
    mAtLineStart = false;
}

void PrettyPrint::objectStart(bool, const char* classId, const char* uuid) {
    newline();
    ident();
    mText += "{";
    newline();
    ++mLevel;
    ident();
    if (classId) {
        mText += "type: ";
        mText += classId;
        newline();
    }
    ident();
    if (uuid) {
        mText += "uuid: ";
        mText += uuid;
        newline();
    }
}

void PrettyPrint::objectEnd(bool) {
    // Lowered before the new line is indented, so the closing brace lines up with its opening one.
    --mLevel;
    newline();
    ident();
    mText += "} ";
}

void PrettyPrint::attributeStart(const std::string& name, bool first) {
    if (!first) newline();
    ident();
    mText += name;
    mText += ":";
}

void PrettyPrint::attributeEnd(const std::string&, bool) {}

void PrettyPrint::value(const std::string& text, bool) {
    ident();
    mText += " \"";
    mText += text;
    mText += "\"";
}

void PrettyPrint::listStart() {
    newline();
    ident();
    mText += "[";
    newline();
    ++mLevel;
    ident();
}

void PrettyPrint::listEnd() {
    --mLevel;
    newline();
    ident();
    mText += "] ";
}

std::string PrettyPrint::render(const DataSet& value) {
    PrettyPrint printer;
    value.serialize(&printer);
    return printer.text();
}
