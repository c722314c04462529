#pragma once

#include <QString>

#include "platform/json_stack.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <optional>
#include <string_view>

// Reading JSON that peers send (DevTools messages, bridge payloads, service replies).
// Numbers are kept in their written form (1.50 stays "1.50"), and a lookup finds the first of duplicate
// member names. Any thread, on a tree that no other thread changes.
//
// Every reader here parses without recursion and refuses text nested deeper than kJsonMaxDepth, so that
// whatever a page, a peer or a file sends, neither the parse nor the recursive walks over its tree
// (copies, writers) can run out of stack.

using JsonValue = rapidjson::Value;

// JSON the program writes: a writer and its buffer on the stack of platform/json_stack.h.
using JsonStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, JsonStackAllocator>;
using JsonWriter = rapidjson::Writer<JsonStringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, JsonStackAllocator>;

// Deepest nesting of arrays and objects accepted ("[]" is 1). Far beyond any message the program reads.
inline constexpr int kJsonMaxDepth = 512;

class JsonDocument
{
public:
    // False (and no root) when the text is not JSON or is nested deeper than kJsonMaxDepth.
    bool Parse(std::string_view utf8);
    bool Parse(const QString &text) { return Parse(std::string_view(Utf8Of(text))); }

    // The parsed value; null when the last parse failed.
    const JsonValue *Root() const { return ok_ ? &doc_ : nullptr; }
    // The parsed value when it is an object; null otherwise.
    const JsonValue *RootObject() const { return ok_ && doc_.IsObject() ? &doc_ : nullptr; }
    // Why the last parse failed ("nesting deeper than 512", "Invalid value. at 0"); empty after a success.
    const QString &Error() const { return error_; }
    // The last parse was refused for its nesting alone: outside text that is worth a log line.
    bool NestingTooDeep() const { return tooDeep_; }

private:
    const std::string &Utf8Of(const QString &text);

    rapidjson::Document doc_;
    std::string utf8_;
    QString error_;
    bool ok_ = false;
    bool tooDeep_ = false;
};

// `from` copied whole into `to`, in `doc`'s memory (`to` is `doc` or a value inside it). The copy is built
// on the stack of platform/json_stack.h; RapidJSON's own CopyFrom builds it on the stack that is not
// used here.
void JsonDeepCopy(const JsonValue &from, JsonValue &to, rapidjson::Document &doc);

// How a bounded parse into a plain document keeps numbers: as their written text (what JsonDocument does)
// or as number values (for writing the tree out again with numbers unquoted).
enum class JsonNumbers { AsWritten, AsValues };

// Parses `utf8` into `doc` with the same bounds as JsonDocument. False, with the reason in `error` when
// given, for text that is not JSON or is nested too deeply; `doc` is then not to be read.
bool ParseJsonBounded(rapidjson::Document &doc, std::string_view utf8, JsonNumbers numbers, QString *error = nullptr);

// The first member called `name` (exact, case-sensitive); null when `obj` is null, not an object, or lacks it.
const JsonValue *JsonFindMember(const JsonValue *obj, std::string_view name);

// The text form of a value: a string's content, a number as written, "true", "false", "null";
// empty for an object or an array.
QString JsonMemberText(const JsonValue &value);

// Member text of `name`; empty when the object is null or the member missing.
QString JsonGetString(const JsonValue *obj, std::string_view name);
// The member text as a decimal 32-bit integer; 0 when empty, missing or not a whole number in range.
int JsonGetInt(const JsonValue *obj, std::string_view name);
// The member text as a floating-point number written with "."; 0.0 when empty, missing or not a number.
double JsonGetDouble(const JsonValue *obj, std::string_view name);
// The member's value when it is an object; null otherwise. Valid as long as its document.
const JsonValue *JsonGetObject(const JsonValue *obj, std::string_view name);
// True with the member text in `out` when the member exists (whatever its kind); `out` untouched otherwise.
bool TryGetJsonString(const JsonValue *obj, std::string_view name, QString &out);

// The compact JSON text of the root object's first member `name`, numbers as written; empty when the text
// is not JSON, is nested deeper than kJsonMaxDepth, or has no such member. For passing a part of a peer's
// message on unchanged.
QString JsonMemberJsonText(const QString &json, const char *name);

// The member text of the root object's first member `name`, parsed from the start of the text and no
// further than that member (the rest is not parsed); an object or array value gives empty text. None when
// the text is not a JSON object, holds a NUL byte, or ends, breaks or nests too deeply before the member.
std::optional<QString> JsonRootMemberText(std::string_view utf8, std::string_view name);

// Text-to-number rules of the getters, shared with callers that convert member texts themselves.
int TextToIntDef(const QString &text, int fallback);
double TextToDoubleDef(const QString &text, double fallback);
