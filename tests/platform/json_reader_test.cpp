/*
 * Pins down how JSON text becomes values: what each kind of member reads as, which texts are
 * refused, how deep nesting may go and how numbers at the edges convert. Several tests parse a
 * text into a JsonDocument, take its root object and ask for members by name; others call the
 * bounded parser or the functions that work directly on text. Documents are built inside the
 * tests, while the constant input, the nesting table and the text builders are shared. Table rows
 * put their name or text into the trace, so a failure tells which row it came from.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

namespace {

// One object with a member of every kind the getters meet.
constexpr const char *kDoc = R"({
  "str": "404", "num": 404, "frac": 404.5, "dec": 1.50, "exp": 1e3, "neg": -17,
  "t": true, "f": false, "nul": null, "obj": {"inner": 1}, "arr": [1, 2], "empty": "",
  "esc": "a\"b\\c\n\u00e9", "big": 2147483648, "min": -2147483648, "Name": "upper",
  "dup": "first", "dup": "second", "halfdouble": 12.5
})";

// One member read through all the getters. An object and an absent member both read as empty text
// and zeros, so only `exists` tells them apart.
struct KindCase {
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
    // The integer column is 0 wherever the text is not a whole number that fits an int: 404.5 is
    // not cut to 404, 1e3 is not turned into 1000, and 2147483648 is one past the largest int,
    // though the double still holds it. The smallest int is spelled -2147483647 - 1 because the
    // literal 2147483648 does not itself fit an int.
    const KindCase kCases[] = {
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
        // The marker shows whether the call wrote anything: a missing member must leave it alone,
        // while one that is there but has no text, such as "obj", must replace it with an empty
        // string.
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
    // An array, a null, a string and an absent name give the same null pointer, so a caller cannot
    // tell a wrong kind from a missing member.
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
    using namespace std::string_view_literals;
    // The sv suffix keeps the bytes after an embedded NUL; as a C string "{}\0trailing" would end
    // after "{}" and be valid. The last two texts are cut-off byte order marks, written as two
    // literals because a hex escape would otherwise take the following digit as part of itself.
    for (const std::string_view text :
         {""sv, "{"sv, "{\"a\":}"sv, "not json"sv, "{\"a\":1} trailing"sv, "\xFF"sv, "{}\0trailing"sv, "0\0"sv,
          "\xEF"
          "0"sv,
          "\xEF\xBB"
          "1"sv}) {
        SCOPED_TRACE(testing::PrintToString(text));
        JsonDocument doc;
        EXPECT_FALSE(doc.Parse(text));
        EXPECT_EQ(doc.Root(), nullptr);
        // Unlike JsonRootMemberText, this needs the whole text to be valid: {"a":1} followed by
        // "trailing" gives nothing, although the member was complete.
        EXPECT_EQ(JsonMemberJsonText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), "a"),
                  QString());
    }
    // All three bytes of the mark are skipped when they come before a valid document.
    JsonDocument bom;
    EXPECT_TRUE(bom.Parse(std::string_view("\xEF\xBB\xBF{\"a\":1}")));
    EXPECT_EQ(JsonGetInt(bom.RootObject(), "a"), 1);
    // A successful Parse does not promise a root object, so RootObject needs its own null check.
    JsonDocument array;
    ASSERT_TRUE(array.Parse(u"[1]"_qs));
    EXPECT_EQ(array.RootObject(), nullptr);
}

// A lone low surrogate is grammatical JSON (JSON.stringify writes one for a broken string) but no UTF-8:
// it reads as U+FFFD, and text passed on stays UTF-8.
TEST(JsonReader, LoneLowSurrogateReadsAsReplacementCharacter)
{
    const std::string text = R"({"s\udc00":"a\ude00b","pair":"\ud83d\ude00"})";
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(std::string_view(text)));
    // Member names are repaired like values, so the lookup must use the three UTF-8 bytes of
    // U+FFFD. A proper pair is still joined: d83d with de00 makes U+1F600.
    EXPECT_EQ(JsonGetString(doc.RootObject(), "s\xEF\xBF\xBD"), QString::fromUtf16(u"a\uFFFDb"));
    EXPECT_EQ(JsonGetString(doc.RootObject(), "pair"), QString::fromUtf16(u"\U0001F600"));
    const QString passed = JsonMemberJsonText(QString::fromStdString(R"({"p":["\udfff"]})"), "p");
    EXPECT_EQ(passed, QString::fromUtf16(u"[\"\uFFFD\"]"));
    JsonDocument again;
    EXPECT_TRUE(again.Parse(passed));
}

// Numbers read as values: one far below the smallest double is zero, one above the largest refused, and
// neither reads outside the conversion's tables.
TEST(JsonReader, ExtremeNumbersAsValues)
{
    struct NumberCase {
        const char *name;
        std::string text;
        bool accepted;
        double want;
    };
    // In the first row about 1.1e5 times 1e-339 is near 1.1e-334, under the smallest double of
    // about 4.9e-324, hence zero.
    const NumberCase kCases[] = {
        {"many_digits_tiny_exponent", R"({"n":111002.00888888888888881e-000000000000000339})", true, 0.0},
        {"tiny_exponent", R"({"n":1e-400})", true, 0.0},
        {"huge_exponent", R"({"n":1e400})", false, 0.0},
        // Within the exponent's range but past the largest double: the conversion gives infinity.
        {"just_past_the_largest", R"({"n":1.8e308})", false, 0.0},
        {"negative_past_the_largest", R"({"n":-1.8e308})", false, 0.0},
        {"many_digits_past_the_largest", R"({"n":179769313486231580000000000000000e276})", false, 0.0},
        {"largest_written_out", R"({"n":1.7e308})", true, 1.7e308},
        {"ordinary", R"({"n":-12.5e1})", true, -125.0},
    };
    for (const NumberCase &c : kCases) {
        SCOPED_TRACE(c.name);
        rapidjson::Document doc;
        QString error;
        ASSERT_EQ(ParseJsonBounded(doc, c.text, JsonNumbers::AsValues, &error), c.accepted);
        // A refused text leaves no "n" to look at, so the row ends after its message is checked.
        if (!c.accepted) {
            EXPECT_TRUE(error.startsWith(QLatin1String("Number too big"))) << error.toStdString();
            continue;
        }
        EXPECT_DOUBLE_EQ(doc["n"].GetDouble(), c.want);
        // What was accepted is written back whole.
        JsonStringBuffer out;
        JsonWriter writer(out);
        EXPECT_TRUE(doc.Accept(writer));
        rapidjson::Document again;
        ASSERT_TRUE(ParseJsonBounded(again, std::string_view(out.GetString(), out.GetSize()), JsonNumbers::AsValues))
            << out.GetString();
        EXPECT_DOUBLE_EQ(again["n"].GetDouble(), c.want);
    }
}

TEST(JsonReader, DecimalsIgnoreTheLocale)
{
    const char *old = std::setlocale(LC_NUMERIC, nullptr);
    // A later setlocale call may overwrite the string behind the returned pointer, so the name is
    // copied before the locale changes.
    const std::string saved = old ? old : "C";
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may be absent; the conversion must not care either way
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(std::string_view(kDoc)));
    // German uses a decimal comma; a conversion that followed the locale would stop at the point
    // and give 12.
    EXPECT_DOUBLE_EQ(JsonGetDouble(doc.RootObject(), "halfdouble"), 12.5);
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(TextToNumber, AcceptsOnlyWholeNumbers)
{
    struct N {
        const char *text;
        int want;
    };
    // The default passed below is 0, which is what refused text gives: surrounding spaces, a
    // fraction, a hex prefix, a doubled sign or a value too large for an int. 2147483647 is the
    // largest int and still accepted.
    const N kInts[] = {{"12", 12},        {"+12", 12}, {"-0", 0},
                       {" 12", 0},        {"12 ", 0},  {"1.0", 0},
                       {"0x10", 0},       {"++1", 0},  {"2147483647", 2147483647},
                       {"99999999999", 0}};
    for (const auto &c : kInts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextToIntDef(QString::fromLatin1(c.text), 0), c.want);
    }
    // With -1 as the default, a reader that took only the leading "1" of "1,5" would show up as 1.
    EXPECT_EQ(TextToDoubleDef(u"1,5"_qs, -1.0), -1.0);
    EXPECT_EQ(TextToDoubleDef(u"nan"_qs, -1.0), -1.0);
    EXPECT_EQ(TextToDoubleDef(u"-2.5e-1"_qs, 0.0), -0.25);
}

// n arrays, one inside the other: "[[...]]".
std::string Arrays(int n)
{
    return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']');
}

// n objects, one inside the other: {"a":{"a":...{}}}.
std::string Objects(int n)
{
    std::string text;
    // Starts at 1 because the innermost "{}" is itself one of the n objects: for n = 3 there are
    // two openings, "{}" and two closings. n must be at least 1, since n - 1 becomes an unsigned
    // length.
    for (int i = 1; i < n; ++i)
        text += "{\"a\":";
    return text + "{}" + std::string(static_cast<size_t>(n - 1), '}');
}

// `accepted` holds for the text parsed on its own; a test that wraps the text must allow for the
// added level.
struct DepthCase {
    const char *name;
    std::string text;
    bool accepted;
};

// Around the limit and far past it (deep enough that a recursive reader runs out of stack), closed or not.
std::vector<DepthCase> DepthCases()
{
    // The limit counts containers, so exactly kJsonMaxDepth of them pass and one more does not,
    // for arrays and objects alike.
    return {
        {"arrays_below_limit", Arrays(kJsonMaxDepth - 1), true},
        {"arrays_at_limit", Arrays(kJsonMaxDepth), true},
        {"arrays_one_past_limit", Arrays(kJsonMaxDepth + 1), false},
        {"objects_at_limit", Objects(kJsonMaxDepth), true},
        {"objects_one_past_limit", Objects(kJsonMaxDepth + 1), false},
        {"arrays_far_past_limit", Arrays(300000), false},
        {"objects_far_past_limit", Objects(300000), false},
        {"unclosed_far_past_limit", std::string(300000, '['), false},
    };
}

TEST(JsonReader, NestingIsBoundedWithoutRunningOutOfStack)
{
    for (const DepthCase &c : DepthCases()) {
        SCOPED_TRACE(c.name);
        JsonDocument doc;
        EXPECT_EQ(doc.Parse(std::string_view(c.text)), c.accepted);
        EXPECT_EQ(doc.Root() != nullptr, c.accepted);
        if (!c.accepted) {
            // The unclosed row is also broken JSON, yet depth is the reported reason: the limit is
            // passed long before the text ends.
            EXPECT_TRUE(doc.NestingTooDeep());
            EXPECT_EQ(doc.Error(), QStringLiteral("nesting deeper than %1").arg(kJsonMaxDepth));
        }
        // The bound must hold in both number modes.
        for (const JsonNumbers numbers : {JsonNumbers::AsWritten, JsonNumbers::AsValues}) {
            rapidjson::Document plain;
            EXPECT_EQ(ParseJsonBounded(plain, c.text, numbers), c.accepted);
        }
        if (c.accepted) {
            // What was accepted can be copied, as a bridge call's params are.
            rapidjson::Document copy;
            JsonDeepCopy(*doc.Root(), copy, copy);
            EXPECT_EQ(copy.GetType(), doc.Root()->GetType());
        }
    }
}

TEST(JsonReader, MemberPassingIsBoundedToo)
{
    for (const DepthCase &c : DepthCases()) {
        SCOPED_TRACE(c.name);
        // One level goes to the wrapping object.
        const QString json = QString::fromStdString("{\"id\":1,\"params\":" + c.text + "}");
        // Wrapped, a text of kJsonMaxDepth levels becomes one too deep, so both at-limit rows drop
        // out and only the row of kJsonMaxDepth - 1 arrays still passes.
        const bool inside = c.accepted && c.text != Arrays(kJsonMaxDepth) && c.text != Objects(kJsonMaxDepth);
        const QString passed = JsonMemberJsonText(json, "params");
        EXPECT_EQ(passed.isEmpty(), !inside);
        if (inside) {
            EXPECT_EQ(passed, QString::fromStdString(c.text));
        }
    }
}

TEST(JsonReader, RootMemberIsReadWithoutTheRest)
{
    struct MemberCase {
        const char *name;
        std::string text;
        // No value means the member was not found; an empty string means it was found but is an
        // object.
        std::optional<QString> want;
    };
    // Reading stops once the member is found, so what follows may be broken or endlessly nested.
    // What comes before it still counts: the same "id" after 300000 nested arrays is not reached.
    // Only names directly in the root object match, not one in a nested object or a bare string
    // "id".
    const MemberCase kCases[] = {
        {"string", R"({"id":"k1","method":"m"})", u"k1"_qs},
        {"number_as_written", R"({"id":1.50})", u"1.50"_qs},
        {"escapes_resolved", R"({"id":"a\"b"})", u"a\"b"_qs},
        {"null", R"({"id":null})", u"null"_qs},
        {"object_value", R"({"id":{"x":1}})", QString()},
        {"first_of_duplicates", R"({"id":"a","id":"b"})", u"a"_qs},
        {"nested_name_not_taken", R"({"x":{"id":"inner"},"id":"outer"})", u"outer"_qs},
        {"rest_not_read", "{\"id\":\"k\",\"params\":" + std::string(300000, '[') + "}", u"k"_qs},
        {"rest_broken", R"({"id":"k", broken)", u"k"_qs},
        {"missing", R"({"method":"m"})", std::nullopt},
        {"deep_before_it", "{\"params\":" + Arrays(300000) + ",\"id\":\"k\"}", std::nullopt},
        {"array_root", R"([{"id":"k"}])", std::nullopt},
        {"string_root", R"("id")", std::nullopt},
        {"not_json", "id", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const MemberCase &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonRootMemberText(c.text, "id"), c.want);
    }
}

} // namespace
