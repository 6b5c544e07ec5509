/*
 * Holds the quick reader to TinyXML's own parser: texts of the simple form must give the same
 * tree, and other texts must be refused with the document left empty. The last test goes through
 * XmlText, where either reader may do the work, and expects the same result. TinyXML's white space
 * setting is shared by the whole process, so the tests set it before they read.
 */
#include "db/XmlQuickReader.h"

#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "db/XmlText.h"
#include "db/XmlTree.h"
#include "fuzz/support/FuzzSupport.h"

namespace {

// TinyXML's own reading of text, as XmlText::parse has it read.
void tinyXmlRead(TiXmlDocument& doc, const std::string& text) {
    XmlTree::prepareParsing();
    doc.SetTabSize(0);
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
}

}  // namespace

TEST(XmlQuickReader, BuildsTheTreeTinyXmlBuilds) {
    // Needed before the first read: the quick reader refuses every text while TinyXML condenses
    // white space, and tinyXmlRead runs only after it.
    XmlTree::prepareParsing();
    // Some cases sit on an edge. Character numbers 0x20 and 10 decode to white space only, so that
    // text is dropped, while a CDATA section of two blanks is kept. In the CDATA case with four
    // closing brackets, the last two end the section and the first two belong to its text.
    const std::string cases[] = {
        "<a/>",
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<db id=\"config\" version='1'>\n    <obj>\n"
        "        <att id=\"x\">\n            <val>text</val>\n        </att>\n    </obj>\n</db>\n",
        "<?xml version=\"1.0\" standalone=\"yes\"?><a/>",
        "<?xml?><a/>",
        "<val>a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos; &#x41;&#66;&#xe9;&#x20AC;&#x1F600;&#1;</val>",
        "<obj class='a\"b' uuid=\"x&amp;y>z&#x9;\"/>",
        "<list>   \n  </list>",
        "<val>&#x20;&#10;</val>",
        "<val>  two words  </val>",
        "<a>x<b/>y<c>z</c> </a>",
        "<val><![CDATA[  ]]></val>",
        "<val>a<![CDATA[<b>&amp;]]]]>c</val>",
        "<a></a >",
        "<a>\r\n\t<b/>\r\n</a>\r\n",
        "<val>\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80</val>",
        "<a-b.c:d _x=\"1\"/>",
        "<a x=\"1\"y='2' z = \"3\" />",
        "<a x=\"\"><b/><b/></a>",
        "<val>\xEF\xBC\xA1</val>",
        "<a>\n                    <b/>         \n \t          x  \n                </a>                ",
    };
    for (const std::string& text : cases) {
        TiXmlDocument quick, tiny;
        ASSERT_TRUE(XmlQuickReader::read(quick, text)) << text;
        tinyXmlRead(tiny, text);
        // Equal trees would mean little if TinyXML had stopped at an error.
        ASSERT_FALSE(tiny.Error()) << text << ": " << tiny.ErrorDesc();
        EXPECT_TRUE(fuzz::sameTree(&quick, &tiny, true)) << text;
    }
}

TEST(XmlQuickReader, LeavesAnythingElseToTinyXml) {
    XmlTree::prepareParsing();
    // Several cases miss the simple form by one detail: seven hexadecimal digits where six is the
    // limit, an upper-case X, or a byte order mark behind a run of blanks that is skipped eight at
    // a time.
    const std::string cases[] = {
        "", "   ", "<!-- c --><a/>", "<a><!-- c --></a>", "<a><?pi?></a>", "<!DOCTYPE a><a/>",
        "<a/><b/>", "<a/>x", "<a>&unknown;</a>", "<a>&amp</a>", "<a>&#0;</a>", "<a>&#xD800;</a>",
        "<a>&#X41;</a>", "<a>&#x110000;</a>", "<a>&#x0000041;</a>", "<a x=1/>", "<a x=\"1\" x=\"2\"/>",
        "\xEF\xBB\xBF<a/>", "<a>\xEF\xBB\xBF</a>", "<a></b>", "<a></ab>", "<a>", "<a>text", "<a x=\"1\"",
        "<a x=\"1\"/", "<a><![CDATA[x]]", "<a><![CDATA[x]]>", "<a/ >", "< a/>", "<\xC3\xA4/>",
        "<a \xC3\xA4=\"1\"/>", "<?XML version=\"1.0\"?><a/>", "<?xml-stylesheet href=\"s\"?><a/>",
        "<?xml version=\"1.0\"encoding=\"x\"?><a/>", "<?xml other=\"1\"?><a/>", "<a x=\"1\">",
        "<a>                \xEF\xBB\xBF<b/></a>",
    };
    for (const std::string& text : cases) {
        TiXmlDocument doc;
        EXPECT_FALSE(XmlQuickReader::read(doc, text)) << text;
        // A second root is noticed only after the first was read whole, so nothing may be linked
        // into the document before the end of the text is reached.
        EXPECT_TRUE(doc.NoChildren()) << text;
    }
    // Nor into a document that holds something already.
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlElement("x"));
    EXPECT_FALSE(XmlQuickReader::read(doc, "<a/>"));
}

TEST(XmlQuickReader, XmlTextReadsBothFormsAlike) {
    // One the quick reader takes, one with a comment it leaves to TinyXML.
    const std::string quick = "<obj><att id=\"a\"><val>1 &lt; 2</val></att></obj>";
    const std::string slow = "<obj><!-- note --><att id=\"a\"><val>1 &lt; 2</val></att></obj>";
    TiXmlDocument a, b;
    std::string fault;
    ASSERT_TRUE(XmlText::parse(a, quick, 8, &fault)) << fault;
    ASSERT_TRUE(XmlText::parse(b, slow, 8, &fault)) << fault;
    // Only the second tree holds a comment node, which tidyValue removes; without this the trees
    // would differ.
    XmlText::tidyValue(b.RootElement());
    EXPECT_TRUE(fuzz::sameTree(a.RootElement(), b.RootElement(), true));
    // The value was decoded to a bare less-than sign on reading, so getting the same text back
    // also checks that print encodes it again.
    EXPECT_EQ(XmlText::print(*a.RootElement(), false), quick);
}
