/*
 * Checks the text that PrettyPrint::render makes of nested objects, lists, bare values and NULL,
 * mostly against the complete expected string. The strings fix the layout: three blanks a level, a
 * line break before an opening brace or bracket, and a blank after a closing one.
 */
#include "db/PrettyPrint.h"

#include <gtest/gtest.h>

namespace {

// With a null cls the rendering has no type line.
DataSet object(const char* cls) { return DataSet(DataSet::OBJECT, cls, nullptr, false); }

}  // namespace

TEST(PrettyPrint, NestedTaskRecordLayout) {
    DataSet task = object("BgTask");
    task.set("id", DataSet("7"));
    task.set("name", DataSet("Attach folder"));
    DataSet result = object("AttachFolderResult");
    result.set("folderID", DataSet("12"));
    task.set("result", result);
    task.set("description", DataSet::NullDataSet);

    // The NULL attribute keeps its name and colon, with nothing after them.
    EXPECT_EQ(PrettyPrint::render(task),
              "\r\n"
              "{\r\n"
              "   type: BgTask\r\n"
              "   id: \"7\"\r\n"
              "   name: \"Attach folder\"\r\n"
              "   result:\r\n"
              "   {\r\n"
              "      type: AttachFolderResult\r\n"
              "      folderID: \"12\"\r\n"
              "   } \r\n"
              "   description:\r\n"
              "} ");
}

TEST(PrettyPrint, ListsIdsAndUnescapedText) {
    DataSet o = DataSet::fromXML(
        "<obj uuid=\"0f0e0d0c-0b0a-0908-0706-050403020100\"><att id=\"l\"><list>"
        "<val>a</val><val>b</val></list></att></obj>");
    // The values stand behind seven blanks: six for the second level and the one that precedes a
    // value, as in the rendering of the bare "x" below.
    EXPECT_EQ(PrettyPrint::render(o),
              "\r\n{\r\n"
              "   uuid: 0f0e0d0c-0b0a-0908-0706-050403020100\r\n"
              "   l:\r\n"
              "   [\r\n"
              "       \"a\" \"b\"\r\n"
              "   ] \r\n"
              "} ");

    // No class, no id: the first attribute one level deeper on the next line;
    // quotes and line breaks go through as they are.
    DataSet bare = object(nullptr);
    bare.set("q", DataSet("say \"hi\"\nbye"));
    EXPECT_EQ(PrettyPrint::render(bare), "\r\n{\r\n   q: \"say \"hi\"\nbye\"\r\n} ");

    EXPECT_EQ(PrettyPrint::render(DataSet("x")), " \"x\"");
    EXPECT_EQ(PrettyPrint::render(DataSet::NullDataSet), "");
}

TEST(PrettyPrint, ThreeLevelsIndentNineBlanksAndListsOfObjects) {
    DataSet a = object(nullptr), b = object(nullptr), c = object(nullptr);
    c.set("deep", DataSet("1"));
    b.set("c", c);
    a.set("b", b);
    std::string text = PrettyPrint::render(a);
    // deep sits in c, the third object, so 3 levels of 3 blanks give 9.
    EXPECT_NE(text.find("\r\n         deep: \"1\""), std::string::npos) << text;

    DataSet list(DataSet::LIST, nullptr, nullptr, false);
    DataSet item = object("X");
    item.set("k", DataSet("v"));
    list.add(item, -1, true);
    // The item starts with its own line break, which leaves the list's three-blank indentation
    // alone on a line.
    EXPECT_EQ(PrettyPrint::render(list),
              "\r\n[\r\n   \r\n   {\r\n      type: X\r\n      k: \"v\"\r\n   } \r\n] ");
}
