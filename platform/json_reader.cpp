#include "platform/json_reader.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace {

// A document that builds its tree on the stack of platform/json_stack.h, in another document's memory.
using JsonTree = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>, JsonStackAllocator>;

// Iterative: the parse itself keeps its nesting on the heap, whatever the depth of the text.
constexpr unsigned kBoundedFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
constexpr unsigned kParseFlags = kBoundedFlags | rapidjson::kParseNumbersAsStringsFlag;
// Not the full-precision conversion: it reads past its table for some numbers far below the smallest
// double (111002.00888888888888881e-339).
constexpr unsigned kValueFlags = kBoundedFlags;

// The text is checked for encoding as it is read, but an escaped lone low surrogate ("\udc00") decodes
// to the three bytes ED B0..BF xx, which are not UTF-8. No other decoded text holds ED A0..BF.
bool HasLoneSurrogate(const char *s, rapidjson::SizeType n)
{
    for (rapidjson::SizeType i = 0; i + 1 < n; ++i)
        if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0)
            return true;
    return false;
}

// The text with each such surrogate made U+FFFD (also three bytes), as any other reader would show it.
std::string WithoutLoneSurrogates(const char *s, rapidjson::SizeType n)
{
    std::string text(s, n);
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0)
            text.replace(i, 3, "\xEF\xBF\xBD");
    }
    return text;
}

// Passes every parse event on to `next` and stops the parse at the first array or object nested deeper
// than kJsonMaxDepth (the tree it builds is walked recursively later: copies, writers), and at a number
// read as a value that is beyond the largest double: the conversion makes it infinity, which no JSON
// text can hold, and a writer stops at it and leaves its text cut.
template <typename Handler> class ParseBounds
{
public:
    explicit ParseBounds(Handler &next) : next_(next) {}

    bool tooDeep() const { return tooDeep_; }
    bool numberTooLarge() const { return numberTooLarge_; }

    bool Null() { return next_.Null(); }
    bool Bool(bool b) { return next_.Bool(b); }
    bool Int(int i) { return next_.Int(i); }
    bool Uint(unsigned u) { return next_.Uint(u); }
    bool Int64(int64_t i) { return next_.Int64(i); }
    bool Uint64(uint64_t u) { return next_.Uint64(u); }
    bool Double(double d)
    {
        if (std::isfinite(d))
            return next_.Double(d);
        numberTooLarge_ = true;
        return false;
    }
    bool RawNumber(const char *s, rapidjson::SizeType n, bool copy) { return next_.RawNumber(s, n, copy); }
    bool String(const char *s, rapidjson::SizeType n, bool copy)
    {
        if (!HasLoneSurrogate(s, n))
            return next_.String(s, n, copy);
        const std::string text = WithoutLoneSurrogates(s, n);
        return next_.String(text.data(), n, true);
    }
    bool Key(const char *s, rapidjson::SizeType n, bool copy)
    {
        if (!HasLoneSurrogate(s, n))
            return next_.Key(s, n, copy);
        const std::string text = WithoutLoneSurrogates(s, n);
        return next_.Key(text.data(), n, true);
    }
    bool StartObject() { return Open() && next_.StartObject(); }
    bool StartArray() { return Open() && next_.StartArray(); }
    bool EndObject(rapidjson::SizeType members)
    {
        --depth_;
        return next_.EndObject(members);
    }
    bool EndArray(rapidjson::SizeType elements)
    {
        --depth_;
        return next_.EndArray(elements);
    }

private:
    bool Open()
    {
        if (++depth_ <= kJsonMaxDepth)
            return true;
        tooDeep_ = true;
        return false;
    }

    Handler &next_;
    int depth_ = 0;
    bool tooDeep_ = false;
    bool numberTooLarge_ = false;
};

// Runs one bounded parse of `utf8` (a leading UTF-8 BOM skipped) into `handler`; the reason in `error`.
template <unsigned Flags, typename Handler>
bool BoundedParse(std::string_view utf8, Handler &handler, QString *error, bool *tooDeep = nullptr)
{
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF")
        utf8.remove_prefix(3);
    // The reader takes a NUL byte for the end of the text and would accept "{}\0anything"; no JSON text
    // holds one.
    if (const size_t nul = utf8.find('\0'); nul != std::string_view::npos) {
        if (error)
            *error = QStringLiteral("NUL byte at ") + QString::number(nul);
        return false;
    }
    ParseBounds<Handler> bounded(handler);
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, JsonStackAllocator> reader;
    rapidjson::MemoryStream text(utf8.data(), utf8.size());
    const rapidjson::ParseResult result = reader.Parse<Flags>(text, bounded);
    if (!result.IsError())
        return true;
    if (tooDeep)
        *tooDeep = bounded.tooDeep();
    if (error) {
        const QString at = QStringLiteral(" at ") + QString::number(result.Offset());
        if (bounded.tooDeep())
            *error = QStringLiteral("nesting deeper than ") + QString::number(kJsonMaxDepth);
        else if (bounded.numberTooLarge())
            *error = QStringLiteral("Number too big to be stored in double.") + at;
        else
            *error = QString::fromUtf8(rapidjson::GetParseError_En(result.Code())) + at;
    }
    return false;
}

template <unsigned Flags>
bool ParseDocument(rapidjson::Document &doc, std::string_view utf8, QString *error, bool *tooDeep = nullptr)
{
    // The tree is built on a stack of our own (platform/json_stack.h), in the document's memory, and
    // then becomes the document's root.
    JsonTree tree(&doc.GetAllocator());
    bool ok = false;
    auto generate = [&](JsonTree &handler) { return ok = BoundedParse<Flags>(utf8, handler, error, tooDeep); };
    tree.Populate(generate);
    if (ok)
        static_cast<JsonValue &>(doc) = static_cast<JsonValue &>(tree);
    return ok;
}

// Writes the value of the root object's first member `name`, numbers exactly as written.
class MemberWriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberWriter>
{
public:
    MemberWriter(JsonWriter &out, const char *name) : out_(out), name_(name) {}

    bool found() const { return found_; }

    bool Null()
    {
        return Value([this] { return out_.Null(); }, false);
    }
    bool Bool(bool b)
    {
        return Value([this, b] { return out_.Bool(b); }, false);
    }
    bool RawNumber(const char *s, rapidjson::SizeType n, bool)
    {
        return Value([=, this] { return out_.RawValue(s, n, rapidjson::kNumberType); }, false);
    }
    bool String(const char *s, rapidjson::SizeType n, bool copy)
    {
        return Value([=, this] { return out_.String(s, n, copy); }, false);
    }
    bool StartObject()
    {
        return Open([this] { return out_.StartObject(); });
    }
    bool StartArray()
    {
        return Open([this] { return out_.StartArray(); });
    }
    bool Key(const char *s, rapidjson::SizeType n, bool copy)
    {
        if (capturing_)
            return out_.Key(s, n, copy);
        if (depth_ == 1 && !found_ && n == std::strlen(name_) && std::memcmp(s, name_, n) == 0)
            next_ = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType members)
    {
        return Close([=, this] { return out_.EndObject(members); });
    }
    bool EndArray(rapidjson::SizeType elements)
    {
        return Close([=, this] { return out_.EndArray(elements); });
    }

private:
    bool Value(const std::function<bool()> &write, bool container)
    {
        if (capturing_)
            return write();
        if (!next_)
            return true;
        next_ = false;
        found_ = true;
        capturing_ = container;
        return write();
    }
    bool Open(const std::function<bool()> &write)
    {
        const bool ok = Value(write, true);
        ++depth_;
        return ok;
    }
    bool Close(const std::function<bool()> &write)
    {
        --depth_;
        if (!capturing_)
            return true;
        if (depth_ == 1)
            capturing_ = false;
        return write();
    }

    JsonWriter &out_;
    const char *name_;
    int depth_ = 0;
    bool next_ = false;
    bool found_ = false;
    bool capturing_ = false;
};

// Reads the root object's first member `name` and stops the parse as soon as its value has begun.
class RootMemberReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RootMemberReader>
{
public:
    explicit RootMemberReader(std::string_view name) : name_(name) {}

    const std::optional<QString> &value() const { return value_; }

    bool Default() { return Take(QString()); }
    bool Null() { return Take(QStringLiteral("null")); }
    bool Bool(bool b) { return Take(b ? QStringLiteral("true") : QStringLiteral("false")); }
    bool RawNumber(const char *s, rapidjson::SizeType n, bool) { return String(s, n, true); }
    bool String(const char *s, rapidjson::SizeType n, bool)
    {
        return Take(QString::fromUtf8(s, static_cast<qsizetype>(n)));
    }
    bool StartObject()
    {
        // The root must be an object; anything deeper is a member's value.
        if (depth_++ == 0)
            return true;
        return Take(QString());
    }
    bool StartArray() { return depth_++ > 0 && Take(QString()); }
    bool Key(const char *s, rapidjson::SizeType n, bool)
    {
        next_ = depth_ == 1 && std::string_view(s, n) == name_;
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

private:
    bool Close()
    {
        --depth_;
        return true;
    }
    // Keeps the value when it is the wanted member's; false ends the parse there.
    bool Take(const QString &text)
    {
        if (!next_)
            return depth_ > 0;
        value_ = text;
        return false;
    }

    std::string_view name_;
    std::optional<QString> value_;
    int depth_ = 0;
    bool next_ = false;
};

} // namespace

std::optional<QString> JsonRootMemberText(std::string_view utf8, std::string_view name)
{
    RootMemberReader reader(name);
    BoundedParse<kParseFlags>(utf8, reader, nullptr);
    return reader.value();
}

const std::string &JsonDocument::Utf8Of(const QString &text)
{
    utf8_ = text.toStdString();
    return utf8_;
}

bool JsonDocument::Parse(std::string_view utf8)
{
    error_.clear();
    tooDeep_ = false;
    ok_ = ParseDocument<kParseFlags>(doc_, utf8, &error_, &tooDeep_);
    return ok_;
}

void JsonDeepCopy(const JsonValue &from, JsonValue &to, rapidjson::Document &doc)
{
    JsonTree tree(&doc.GetAllocator());
    auto generate = [&from](JsonTree &handler) { return from.Accept(handler); };
    tree.Populate(generate);
    to = static_cast<JsonValue &>(tree);
}

bool ParseJsonBounded(rapidjson::Document &doc, std::string_view utf8, JsonNumbers numbers, QString *error)
{
    return numbers == JsonNumbers::AsWritten ? ParseDocument<kParseFlags>(doc, utf8, error)
                                             : ParseDocument<kValueFlags>(doc, utf8, error);
}

const JsonValue *JsonFindMember(const JsonValue *obj, std::string_view name)
{
    if (!obj || !obj->IsObject())
        return nullptr;
    for (auto it = obj->MemberBegin(); it != obj->MemberEnd(); ++it) {
        const auto &key = it->name;
        if (key.GetStringLength() == name.size() && std::memcmp(key.GetString(), name.data(), name.size()) == 0)
            return &it->value;
    }
    return nullptr;
}

QString JsonMemberText(const JsonValue &value)
{
    if (value.IsString()) // numbers are parsed as strings and keep their written form
        return QString::fromUtf8(value.GetString(), static_cast<qsizetype>(value.GetStringLength()));
    if (value.IsBool())
        return value.GetBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.IsNull())
        return QStringLiteral("null");
    return {};
}

QString JsonGetString(const JsonValue *obj, std::string_view name)
{
    const JsonValue *member = JsonFindMember(obj, name);
    return member ? JsonMemberText(*member) : QString();
}

namespace {

// The whole text as one number of type T (an optional "+" allowed, nothing else around it).
template <typename T> std::optional<T> ParseWholeNumber(const QString &text)
{
    const std::string s = text.toStdString();
    const char *first = s.data();
    const char *last = s.data() + s.size();
    if (first != last && *first == '+')
        ++first;
    if (first == last || *first == '+')
        return std::nullopt;
    T value{};
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last)
        return std::nullopt;
    return value;
}

} // namespace

int TextToIntDef(const QString &text, int fallback) { return ParseWholeNumber<int>(text).value_or(fallback); }

double TextToDoubleDef(const QString &text, double fallback)
{
    const auto value = ParseWholeNumber<double>(text);
    return value && std::isfinite(*value) ? *value : fallback;
}

int JsonGetInt(const JsonValue *obj, std::string_view name)
{
    const QString text = JsonGetString(obj, name);
    return text.isEmpty() ? 0 : TextToIntDef(text, 0);
}

double JsonGetDouble(const JsonValue *obj, std::string_view name)
{
    const QString text = JsonGetString(obj, name);
    return text.isEmpty() ? 0.0 : TextToDoubleDef(text, 0.0);
}

const JsonValue *JsonGetObject(const JsonValue *obj, std::string_view name)
{
    const JsonValue *member = JsonFindMember(obj, name);
    return member && member->IsObject() ? member : nullptr;
}

bool TryGetJsonString(const JsonValue *obj, std::string_view name, QString &out)
{
    const JsonValue *member = JsonFindMember(obj, name);
    if (!member)
        return false;
    out = JsonMemberText(*member);
    return true;
}

QString JsonMemberJsonText(const QString &json, const char *name)
{
    const QByteArray utf8 = json.toUtf8();
    JsonStringBuffer buffer;
    JsonWriter writer(buffer);
    MemberWriter handler(writer, name);
    if (!BoundedParse<kParseFlags>(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())), handler,
                                   nullptr))
        return {};
    return handler.found() ? QString::fromUtf8(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()))
                           : QString();
}
