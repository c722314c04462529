#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

// One object with a member of every kind the getters meet.
constexpr const char *kDoc = R"({
  "str": "404", "num": 404, "frac": 404.5, "dec": 1.50, "exp": 1e3, "neg": -17,
  "t": true, "f": false, "nul": null, "obj": {"inner": 1}, "arr": [1, 2], "empty": "",
  "esc": "a\"b\\c\n\u00e9", "big": 2147483648, "min": -2147483648, "Name": "upper",
  "dup": "first", "dup": "second", "halfdouble": 12.5
})";

struct Case {
    const char *name;
    const char *member;
    const char *text; // JsonGetString
    int asInt;
    double asDouble;
    bool exists;
};

TEST(JsonReader, ReadsEveryKindOfMemberAsText)
{
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(std::string_view(kDoc)));
    const JsonValue *root = doc.RootObject();
    ASSERT_NE(root, nullptr);
    const Case kCases[] = {
        {"string_number", "str", "404", 404, 404.0, true},
        {"number", "num", "404", 404, 404.0, true},
        {"fraction_not_int", "frac", "404.5", 0, 404.5, true},
        {"written_form_kept", "dec", "1.50", 0, 1.5, true},
        {"exponent_kept", "exp", "1e3", 0, 1000.0, true},
        {"negative", "neg", "-17", -17, -17.0, true},
        {"true", "t", "true", 0, 0.0, true},
        {"false", "f", "false", 0, 0.0, true},
        {"null", "nul", "null", 0, 0.0, true},
        {"object", "obj", "", 0, 0.0, true},
        {"array", "arr", "", 0, 0.0, true},
        {"empty_string", "empty", "", 0, 0.0, true},
        {"escapes_resolved", "esc", "a\"b\\c\n\xC3\xA9", 0, 0.0, true},
        {"above_int32", "big", "2147483648", 0, 2147483648.0, true},
        {"int32_min", "min", "-2147483648", -2147483647 - 1, -2147483648.0, true},
        {"case_sensitive_name", "name", "", 0, 0.0, false},
        {"first_duplicate_wins", "dup", "first", 0, 0.0, true},
        {"missing", "nope", "", 0, 0.0, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonGetString(root, c.member), QString::fromUtf8(c.text));
        EXPECT_EQ(JsonGetInt(root, c.member), c.asInt);
        EXPECT_DOUBLE_EQ(JsonGetDouble(root, c.member), c.asDouble);
        QString out = u"untouched"_qs;
        EXPECT_EQ(TryGetJsonString(root, c.member, out), c.exists);
        EXPECT_EQ(out, c.exists ? QString::fromUtf8(c.text) : u"untouched"_qs);
    }
}

TEST(JsonReader, ObjectsChainAndOtherKindsGiveNull)
{
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(std::string_view(kDoc)));
    const JsonValue *root = doc.RootObject();
    const JsonValue *inner = JsonGetObject(root, "obj");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(JsonGetInt(inner, "inner"), 1);
    for (const char *name : {"arr", "nul", "str", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(JsonGetObject(root, name), nullptr);
    }
}

TEST(JsonReader, NullObjectGivesNeutralValues)
{
    QString out = u"kept"_qs;
    EXPECT_EQ(JsonGetString(nullptr, "a"), QString());
    EXPECT_EQ(JsonGetInt(nullptr, "a"), 0);
    EXPECT_EQ(JsonGetDouble(nullptr, "a"), 0.0);
    EXPECT_EQ(JsonGetObject(nullptr, "a"), nullptr);
    EXPECT_FALSE(TryGetJsonString(nullptr, "a", out));
    EXPECT_EQ(out, u"kept"_qs);
}

TEST(JsonReader, TextThatIsNotJsonGivesNoValue)
{
    for (const char *text : {"", "{", "{\"a\":}", "not json", "{\"a\":1} trailing", "\xFF"}) {
        SCOPED_TRACE(text);
        JsonDocument doc;
        EXPECT_FALSE(doc.Parse(std::string_view(text)));
        EXPECT_EQ(doc.Root(), nullptr);
    }
    JsonDocument array;
    ASSERT_TRUE(array.Parse(u"[1]"_qs));
    EXPECT_EQ(array.RootObject(), nullptr);
}

TEST(JsonReader, DecimalsIgnoreTheLocale)
{
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may be absent; the conversion must not care either way
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(std::string_view(kDoc)));
    EXPECT_DOUBLE_EQ(JsonGetDouble(doc.RootObject(), "halfdouble"), 12.5);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TextToNumber, AcceptsOnlyWholeNumbers)
{
    struct N { const char *text; int want; };
    const N kInts[] = {{"12", 12}, {"+12", 12}, {"-0", 0}, {" 12", 0}, {"12 ", 0}, {"1.0", 0},
                       {"0x10", 0}, {"++1", 0}, {"2147483647", 2147483647}, {"99999999999", 0}};
    for (const auto &c : kInts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextToIntDef(QString::fromLatin1(c.text), 0), c.want);
    }
    EXPECT_EQ(TextToDoubleDef(u"1,5"_qs, -1.0), -1.0);
    EXPECT_EQ(TextToDoubleDef(u"nan"_qs, -1.0), -1.0);
    EXPECT_EQ(TextToDoubleDef(u"-2.5e-1"_qs, 0.0), -0.25);
}

} // namespace
