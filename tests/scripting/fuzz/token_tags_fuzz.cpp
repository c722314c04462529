// libFuzzer target: arbitrary bytes as token.txt and as a text with tags "<#name>". The part before the
// first NUL byte is the token file, the rest the text that is expanded with its tokens. Expansion must
// end, and a text without "<" comes back as it was, with the CR LF that expansion adds.
#include "scripting/token_store.h"
#include "tests/support/fuzz_scratch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzzsupport::ScratchDir scratch("token-fuzz");
    const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const size_t fileSize = nul ? static_cast<size_t>(nul - data) : size;
    const QString path = QString::fromStdString(scratch.Write("token.txt", data, fileSize));
    QStringList tokens;
    try {
        tokens = ReadTokenFile(path);
    } catch (const std::runtime_error &) {
        return 0;
    }
    const QString text = nul
        ? QString::fromUtf8(reinterpret_cast<const char *>(nul + 1), static_cast<qsizetype>(size - fileSize - 1))
        : QStringLiteral("<#tok_a> < #tok_b><#");
    const QString expanded = ExpandTokenTags(tokens, text);
    if (!text.contains(u'<') && expanded != text + QStringLiteral("\r\n"))
        std::abort();
    // A stored value reads back as stored; an empty one removes its line.
    const QString value = text.left(64);
    SetToken(tokens, QStringLiteral("tok_fuzz"), value);
    if (GetToken(tokens, QStringLiteral("tok_fuzz")) != value)
        std::abort();
    return 0;
}
