// libFuzzer target: arbitrary bytes through every way the program reads JSON from outside (the document
// reader, the member text passer, the plain bounded parse), then the recursive walks a caller makes over
// what was read (deep copy, writing it out). Nothing may crash, and whatever was accepted must read back.

#include "platform/json_reader.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

// Written out and read again the same way, an accepted tree must parse to the same shape.
void RoundTrip(const JsonValue &value, JsonNumbers numbers)
{
    rapidjson::Document copy;
    JsonDeepCopy(value, copy, copy);
    JsonStringBuffer out;
    JsonWriter writer(out);
    Require(copy.Accept(writer));
    rapidjson::Document again;
    Require(ParseJsonBounded(again, std::string_view(out.GetString(), out.GetSize()), numbers));
    Require(again.GetType() == value.GetType());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    JsonDocument doc;
    if (doc.Parse(text)) {
        Require(doc.Error().isEmpty());
        RoundTrip(*doc.Root(), JsonNumbers::AsWritten);
        if (const JsonValue *root = doc.RootObject()) {
            const QString json = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
            for (auto it = root->MemberBegin(); it != root->MemberEnd(); ++it) {
                const std::string name(it->name.GetString(), it->name.GetStringLength());
                QString member;
                Require(TryGetJsonString(root, name, member));
                JsonGetInt(root, name);
                JsonGetDouble(root, name);
                // A name with a NUL cannot be asked for by a C string.
                if (name.find('\0') != std::string::npos)
                    continue;
                const QString passed = JsonMemberJsonText(json, name.c_str());
                JsonDocument part;
                Require(part.Parse(passed));
            }
        }
    } else {
        Require(doc.Root() == nullptr && !doc.Error().isEmpty());
    }

    rapidjson::Document values;
    if (ParseJsonBounded(values, text, JsonNumbers::AsValues))
        RoundTrip(values, JsonNumbers::AsValues);
    return 0;
}
