#include "platform/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace {
constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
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
