// libFuzzer target: arbitrary bytes as a disclosure document's HTML file, turned into its plain text.
// Whatever the markup, the text keeps the shape the summary relies on: blanks folded (no tab, CR, form
// feed or wide blank left), no blank lines, nothing blank at either end.
#include "ai/disclosure_text.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QString text = HtmlToText(DecodeTextBytes(bytes));
    for (const QChar c : {QChar(u'\t'), QChar(u'\r'), QChar(u'\f'), QChar(u'\u00A0'), QChar(u'\u3000')}) {
        if (text.contains(c))
            std::abort();
    }
    if (text.contains(QStringLiteral("\n\n")) || (!text.isEmpty() && (text.front() <= u' ' || text.back() <= u' ')))
        std::abort();
    return 0;
}
