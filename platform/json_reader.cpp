#include "platform/json_reader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

namespace {

constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;

// Writes the value of the root object's first member `name`, numbers exactly as written.
class MemberWriter : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberWriter>
{
public:
    MemberWriter(rapidjson::Writer<rapidjson::StringBuffer> &out, const char *name) : out_(out), name_(name) {}

    bool found() const { return found_; }

    bool Null() { return Value([this] { return out_.Null(); }, false); }
    bool Bool(bool b) { return Value([this, b] { return out_.Bool(b); }, false); }
    bool RawNumber(const char *s, rapidjson::SizeType n, bool)
    {
        return Value([=, this] { return out_.RawValue(s, n, rapidjson::kNumberType); }, false);
    }
    bool String(const char *s, rapidjson::SizeType n, bool copy)
    {
        return Value([=, this] { return out_.String(s, n, copy); }, false);
    }
    bool StartObject() { return Open([this] { return out_.StartObject(); }); }
    bool StartArray() { return Open([this] { return out_.StartArray(); }); }
    bool Key(const char *s, rapidjson::SizeType n, bool copy)
    {
        if (capturing_)
            return out_.Key(s, n, copy);
        if (depth_ == 1 && !found_ && n == std::strlen(name_) && std::memcmp(s, name_, n) == 0)
            next_ = true;
        return true;
    }
    bool EndObject(rapidjson::SizeType members) { return Close([=, this] { return out_.EndObject(members); }); }
    bool EndArray(rapidjson::SizeType elements) { return Close([=, this] { return out_.EndArray(elements); }); }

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

    rapidjson::Writer<rapidjson::StringBuffer> &out_;
    const char *name_;
    int depth_ = 0;
    bool next_ = false;
    bool found_ = false;
    bool capturing_ = false;
};
}

const std::string &JsonDocument::Utf8Of(const QString &text)
{
    utf8_ = text.toStdString();
    return utf8_;
}

bool JsonDocument::Parse(std::string_view utf8)
{
    doc_.Parse<kParseFlags>(utf8.data(), utf8.size());
    ok_ = !doc_.HasParseError();
    return ok_;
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
template <typename T>
std::optional<T> ParseWholeNumber(const QString &text)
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

int TextToIntDef(const QString &text, int fallback)
{
    return ParseWholeNumber<int>(text).value_or(fallback);
}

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
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    MemberWriter handler(writer, name);
    rapidjson::Reader reader;
    rapidjson::MemoryStream bytes(utf8.constData(), static_cast<size_t>(utf8.size()));
    reader.Parse<kParseFlags>(bytes, handler);
    return handler.found() ? QString::fromUtf8(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()))
                           : QString();
}
