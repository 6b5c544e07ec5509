/*
 * Checks how DataSet trees become XML text and come back, how malformed text is refused, and how
 * visitors and iterators walk a tree. Most tests parse a short literal with fromXML and look at
 * the values, at the text toXML prints, or at the exception message caught by dbFailure. Recorder
 * turns a visitor walk into one string, so the order of the calls can be compared at once. Several
 * cases depend on the difference between a val with an empty text node and one with none, which
 * print differently but have the same value.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "db/DataSet.h"
#include "db/XmlText.h"
#include "db/tests/DataSetTestUtil.h"

namespace {

// Records the visitor calls, one line each.
class Recorder : public DataSet::Serializer {
public:
    // A missing class is recorded as a dash, to tell it from an empty one; the UUID is left out.
    void objectStart(bool first, const char* cls, const char*) override {
        add(std::string("obj ") + (cls ? cls : "-"), first);
    }
    void objectEnd(bool first) override { add("/obj", first); }
    void attributeStart(const std::string& name, bool first) override { add("att " + name, first); }
    void attributeEnd(const std::string& name, bool first) override { add("/att " + name, first); }
    void value(const std::string& text, bool first) override { add("val " + text, first); }
    // The list calls carry no first flag, so they are recorded without a star, even for a list
    // that is its parent's first child.
    void listStart() override { add("list", false); }
    void listEnd() override { add("/list", false); }
    std::string lines;

private:
    // A star marks a call made with first set.
    void add(const std::string& s, bool first) { lines += s + (first ? "*" : "") + ";"; }
};

}  // namespace

// Covers both ways to null in fromXML: the parser reporting an empty document, and a document that
// parses but has no element.
TEST(DataSetXml, EmptyDocumentsGiveNull) {
    for (const char* text : {"", "   \n ", "<?xml version=\"1.0\"?>", "<!-- only -->"})
        EXPECT_EQ(DataSet::fromXML(text), DataSet::NullDataSet) << "[" << text << "]";
}

TEST(DataSetXml, RoundTrip) {
    DataSet v = DataSet::fromXML("<val>5</val>");
    EXPECT_EQ(v.value(), "5");
    DataSet obj = DataSet::fromXML("<obj class=\"A\"><att id=\"x\"><val>1</val></att></obj>");
    EXPECT_STREQ(obj.getClass(), "A");
    EXPECT_EQ(obj.get("x").value(), "1");

    DataSet tree(DataSet::OBJECT, "A", "0f0e0d0c-0b0a-0908-0706-050403020100", false);
    // Doubled spaces, markup characters and a line break are what XML reading most easily changes,
    // so the value mixes them.
    tree.set("s", DataSet("  two  spaces & <tags>\n"));
    tree.set("n", DataSet::NullDataSet);
    tree.setAttribute("l", makeUsers({"ann"}));
    std::string xml = DataSet::toXML(tree);
    EXPECT_EQ(xml.find('\n'), std::string::npos);  // compact: no line breaks
    DataSet back = DataSet::fromXML(xml);
    EXPECT_EQ(back.get("s").value(), "  two  spaces & <tags>\n");
    EXPECT_EQ(back.get("n"), DataSet::NullDataSet);
    EXPECT_TRUE(back.equal(tree, true));
    // Printing what was read must give the very same text, so attribute order and escaping are
    // stable.
    EXPECT_EQ(DataSet::toXML(back), xml);
    EXPECT_FALSE(back.get("l").hasIndexes());  // the index does not travel

    // The line break is written as a character reference; that is how the compact form stays on
    // one line without losing it.
    EXPECT_EQ(DataSet::toXML(tree.get("s")), "<val>  two  spaces &amp; &lt;tags&gt;&#x0A;</val>");
    EXPECT_EQ(DataSet::toXML(DataSet::NullDataSet), "");
    std::ostringstream out;
    tree.get("s").serialize(&out);
    EXPECT_EQ(out.str(), DataSet::toXML(tree.get("s")));
}

TEST(DataSetXml, StructuralChecks) {
    // The messages name the offending value, tag or attribute. An att without id has no name to
    // show, so its tag stands in the message.
    struct Case { const char* xml; const char* message; } cases[] = {
        {"<obj><val>7</val></obj>", "Value 7 can not be inside <obj> element"},
        {"<obj><obj/></obj>", "Object can be only inside <att> or <list> elements"},
        {"<obj><list/></obj>", "List can not be inside <obj> element"},
        {"<list><att id=\"a\"/></list>", "Attribute a is not inside <obj> element"},
        {"<foo/>", "Unknown XML element foo"},
        {"<obj><att><val>1</val></att></obj>", "Attribute att has no id"},
        {"<ATT id=\"a\"><val>1</val></ATT>", "Attribute a is not inside <obj> element"},
        {"<obj><att id=\"a\">", "Invalid xml document - "},
    };
    for (const auto& c : cases) {
        std::string got = dbFailure([&] { DataSet::fromXML(c.xml); });
        // Compares the start of the message, because after "Invalid xml document - " the parser's
        // own wording follows.
        EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message) << c.xml;
    }
    // Tag names are matched without regard to case.
    EXPECT_TRUE(DataSet::fromXML("<OBJ><ATT id=\"a\"><VAL>1</VAL></ATT></OBJ>") != DataSet::NullDataSet);
    // An att at the top stands for the value inside it. That holds for the lower-case tag; the ATT
    // case above is refused as an attribute outside an object.
    DataSet unwrapped = DataSet::fromXML("<att id=\"a\"><val>1</val></att>");
    EXPECT_EQ(unwrapped.value(), "1");
    // A list may hold lists and objects directly, with no att between.
    DataSet nested = DataSet::fromXML("<list><list><val>1</val></list><obj/></list>");
    EXPECT_EQ(nested.get(0).get(0).value(), "1");
}

TEST(DataSetXml, RefusesDeepNesting) {
    std::string deep;
    // The loop includes the limit itself, so with 128 it opens 129 lists, one too many even before
    // the val.
    for (unsigned i = 0; i <= DataSet::MAX_XML_DEPTH; ++i) deep += "<list>";
    deep += "<val>1</val>";
    for (unsigned i = 0; i <= DataSet::MAX_XML_DEPTH; ++i) deep += "</list>";
    EXPECT_EQ(dbFailure([&] { DataSet::fromXML(deep); }),
              "Invalid xml document - elements nested deeper than 128 levels");
    // Markup that TinyXML's stream input splits otherwise than its parser
    // must not hide the nesting.
    std::string inQuote = "<val x='", afterPi = "<?pi ><list>";
    // The first text keeps all its tags inside one quoted attribute value, the second puts them
    // behind the start of a processing instruction. Each must end in an error and not in deep
    // recursion.
    for (int i = 0; i < 100000; ++i) inQuote += "<list>", afterPi += "<list>";
    inQuote += "'/>", afterPi += "?>";
    EXPECT_EQ(dbFailure([&] { DataSet::fromXML(inQuote); }),
              "Invalid xml document - quote left open in a tag");
    EXPECT_EQ(dbFailure([&] { DataSet::fromXML(afterPi); }),
              "Invalid xml document - elements nested deeper than 128 levels");
    std::string ok;
    // 100 levels are within the limit of 128 and must still be read.
    for (unsigned i = 0; i < 100; ++i) ok += "<list>";
    for (unsigned i = 0; i < 100; ++i) ok += "</list>";
    EXPECT_NE(DataSet::fromXML(ok), DataSet::NullDataSet);
}

TEST(DataSetXml, VisitorWalk) {
    DataSet obj = DataSet::fromXML(
        "<obj class=\"A\"><att id=\"x\"><val>1</val></att><att id=\"l\"><list><val>2</val>"
        "<obj/></list></att></obj>");
    Recorder r;
    obj.serialize(&r);
    // The end call carries the same flag as its start, hence the star on the last /obj. The second
    // attribute l and the second list element have none, since they are not the first child of
    // their parent.
    EXPECT_EQ(r.lines,
              "obj A*;att x*;val 1*;/att x*;att l;list;val 2*;obj -;/obj;/list;/att l;/obj*;");

    // The base class can be used as it is, and prints the walk to standard output. The class and
    // UUID are fixed so that the whole output can be compared.
    testing::internal::CaptureStdout();
    DataSet::Serializer base;
    DataSet one(DataSet::OBJECT, "A", "0f0e0d0c-0b0a-0908-0706-050403020100", false);
    one.set("x", DataSet("1"));
    one.serialize(&base);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "object A 0f0e0d0c-0b0a-0908-0706-050403020100 start\nattribute x start\n"
              "value [1]\nattribute x end\nobject end\n");
}

TEST(DataSetXml, Iteration) {
    DataSet emptyList(DataSet::LIST, nullptr, nullptr, false);
    DataSet emptyObj(DataSet::OBJECT, nullptr, nullptr, false);
    // A loop over an empty list or object must not run at all, while a scalar or null has nothing
    // to iterate and throws.
    EXPECT_EQ(emptyList.begin(), emptyList.end());
    EXPECT_EQ(emptyObj.begin(), emptyObj.end());
    EXPECT_EQ(dbFailure([] { DataSet("v").begin(); }), "Can't iterate over scalar value");
    EXPECT_EQ(dbFailure([] { DataSet::NullDataSet.begin(); }), "Null value access");

    DataSet obj = makeObject("A", {{"a", "1"}, {"b", "2"}});
    obj.set("n", DataSet::NullDataSet);
    std::string seen;
    int steps = 0;
    // The bound on steps ends the loop even if the iterator never reached end(). The argument of
    // value is what a null attribute yields, so n shows up in the walk and is not skipped.
    for (auto it = obj.begin(); it != obj.end() && steps < 10; ++it, ++steps)
        seen += std::string(it.getName()) + "=" + (*it).value("NULL") + ";";
    EXPECT_EQ(seen, "a=1;b=2;n=NULL;");

    DataSet::Iterator kept;
    {
        DataSet users = makeUsers({"ann"});
        kept = users.begin();
    }
    EXPECT_EQ((*kept).get("name").value(), "ann");  // the iterator keeps the tree
    // Names belong to attributes; an element of a list has none.
    EXPECT_EQ(kept.getName(), nullptr);
    // The list has one element, so the step takes kept to the end, while copy still stands on ann.
    DataSet::Iterator copy = kept++;
    EXPECT_EQ(kept, DataSet::Iterator());
    EXPECT_NE(copy, kept);
}

TEST(DataSetXml, PrintIndented) {
    DataSet obj = makeObject("A", {{"x", "1"}});
    testing::internal::CaptureStdout();
    obj.printXML();
    // Null prints nothing, not even a line break, so the captured text is that of the object
    // alone.
    DataSet::NullDataSet.printXML();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "<obj class=\"A\">\n    <att id=\"x\">\n        <val>1</val>\n    </att>\n</obj>\n");
}

// Inputs that once crashed, hung or printed what could not be read back.
TEST(DataSetXml, HostileTextIsAnErrorNotACrash) {
    // The text with the NUL is built with its length, 3 + 1 + 4 = 8 bytes, because a string made
    // from the bare literal would stop at the NUL. The reference to D800 is well formed but names
    // a surrogate, which is no character. In the last case the repeated name is refused instead of
    // one of the two values winning.
    struct Case { std::string xml; const char* message; } cases[] = {
        {"<a></<![CDATA[", "Invalid xml document - "},
        {std::string("<a>\0</a>", 8), "Invalid xml document - NUL byte in the text"},
        {"<val>\xF0</val>", "Invalid xml document - text is not UTF-8"},
        {"<val>\xC0\xBC</val>", "Invalid xml document - text is not UTF-8"},  // an overlong '<'
        {"<val><?xml version=\"&quot;\"?></val>", "XML declaration can not be inside <val> element"},
        {"<val><!DOCTYPE x></val>", "Markup can not be inside <val> element"},
        {"<val>1<list/></val>", "Element <list> can not be inside <val> element"},
        {"<obj>stray<att id=\"a\"/></obj>", "Text can not be inside <obj> element"},
        {"<val>&#xD800;</val>", "Invalid character in <val> element"},
        {"<val>a&#0;b</val>", "Invalid character in <val> element"},
        {"<obj class=\"&#0;\"/>", "Invalid character in attribute class of <obj> element"},
        {"<obj><att id=\"a\"/><att id=\"b\"/><att id=\"a\"><val>2</val></att></obj>",
         "Attribute a appears twice in <obj> element"},
    };
    for (const auto& c : cases) {
        // Getting a message at all is half the check: the input has to end in an exception and not
        // in a crash or an endless loop.
        std::string got = dbFailure([&] { DataSet::fromXML(c.xml); });
        EXPECT_EQ(got.substr(0, std::string(c.message).size()), c.message) << c.xml;
    }
}

TEST(DataSetXml, CommentsAndCdataGiveOneTextThatPrintsPlainly) {
    // Text split by a comment or a CDATA section is joined into one value, and CDATA comes back
    // out as escaped text. The entry with a null value is an object, so just its printed form is
    // compared.
    struct Case { const char* xml; const char* value; const char* printed; } cases[] = {
        {"<val>1<!--c--></val>", "1", "<val>1</val>"},
        {"<val>1<!--c-->2</val>", "12", "<val>12</val>"},
        {"<val><![CDATA[a<b]]>c</val>", "a<bc", "<val>a&lt;bc</val>"},
        {"<obj><!--c--><att id=\"x\"><val>1</val></att></obj>", nullptr,
         "<obj><att id=\"x\"><val>1</val></att></obj>"},
    };
    for (const auto& c : cases) {
        DataSet d = DataSet::fromXML(c.xml);
        if (c.value) {
            EXPECT_EQ(d.value(), c.value) << c.xml;
        }
        EXPECT_EQ(DataSet::toXML(d), c.printed) << c.xml;
    }
}

// The entry with the character reference must come back as those six characters and not as the
// letter A, so its ampersand has to be escaped. The literal with the UTF-8 text is split before
// the e, which would otherwise be read as one more digit of the hex escape.
TEST(DataSetXml, EveryValueReadsBackAsPrinted) {
    // White space alone, which TinyXML drops from plain text; control
    // characters; UTF-8; a literal character reference.
    const std::string texts[] = {" ", "\t\n", "\r", " a\r\n", "\x01\x1f", "gr\xC3\xBC\xC3\x9F" "e",
                                 "&#x41;", "]]>", "'\"", ""};
    for (const std::string& text : texts) {
        DataSet obj(DataSet::OBJECT, "A", nullptr, false);
        obj.set("v", DataSet(text.c_str()));
        // The same text is also used as the name in a keyed list, so it passes through the index
        // and a deeper level of the tree.
        obj.set("l", makeUsers({text.c_str()}));
        for (bool indented : {false, true}) {
            // Indenting must add white space around elements but none inside a val, or the text
            // read back would differ.
            std::string printed = indented ? XmlText::print(*obj.getElement(), true) : DataSet::toXML(obj);
            DataSet back = DataSet::fromXML(printed);
            EXPECT_EQ(back.get("v").value(), text) << printed;
            EXPECT_EQ(back.get("l").get(0).get("name").value(), text) << printed;
            // Read back, the empty text is a val without a text node.
            if (!text.empty()) {
                EXPECT_EQ(DataSet::toXML(back), DataSet::toXML(obj)) << printed;
            }
        }
    }
    // A byte that is not UTF-8 (a name read from a Latin-1 disk) prints as its
    // character, so the text stays readable; NUL ends a text, as its readers see it.
    DataSet latin(std::string("caf\xE9").c_str());
    // The lone byte E9 is printed as the character with that number. Read back it is the UTF-8
    // form, two bytes C3 A9, so such a value does not return byte for byte.
    EXPECT_EQ(DataSet::toXML(latin), "<val>caf&#xE9;</val>");
    EXPECT_EQ(DataSet::fromXML(DataSet::toXML(latin)).value(), "caf\xC3\xA9");
}

// A value made from the empty text holds a text node, in a tree too, and
// prints it: open and shut, where a val without text prints closed.
TEST(DataSetXml, EmptyTextKeepsItsTextNode) {
    DataSet empty("");
    EXPECT_EQ(DataSet::toXML(empty), "<val></val>");
    DataSet obj(DataSet::OBJECT, nullptr, nullptr, false);
    obj.set("v", DataSet(""));
    EXPECT_EQ(DataSet::toXML(obj), "<obj><att id=\"v\"><val></val></att></obj>");
    EXPECT_EQ(DataSet::toXML(obj.get("v")), "<val></val>");
    // Copying a tree has to carry the empty text node along, or the copy would print the closed
    // form.
    EXPECT_EQ(DataSet::toXML(obj.clone()), DataSet::toXML(obj));
    // A value made without any text has no text node.
    EXPECT_EQ(DataSet::toXML(DataSet(DataSet::VALUE, nullptr, nullptr, false)), "<val />");
    // The parser makes no text node for an empty val, so the open form turns into the closed one
    // after one reading.
    EXPECT_EQ(DataSet::toXML(DataSet::fromXML("<val></val>")), "<val />");
    // The value itself is empty text in both forms, so a reader of values sees no difference.
    EXPECT_EQ(DataSet::fromXML(DataSet::toXML(obj)).get("v").value(), "");
}
