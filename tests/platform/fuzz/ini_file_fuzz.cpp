// libFuzzer target: arbitrary bytes as config.ini, read through both settings readers. Besides not
// crashing, the readers must agree with themselves: a read pass sees what single reads see, a write
// reads back as written and leaves the other keys as they were, and the pass follows its own writes.
#include "platform/ini_file.h"
#include "platform/mem_ini_file.h"
#include "tests/support/fuzz_scratch.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

const std::pair<const char16_t *, const char16_t *> kKeys[] = {
    {u"Browser", u"UserAgent"},
    {u"Browser", u"Port"},
    {u"browser", u"port"},
    {u"Position", u"Top"},
    {u"HTML", u"RangeStart"},
    {u"", u""},
    {u"a", u"b"},
    {u"Mail", u"StartHidden"},
};

std::vector<QString> ReadAll(const TIniFile &ini)
{
    std::vector<QString> values;
    for (const auto &[section, key] : kKeys) {
        const QString s = QString::fromUtf16(section), k = QString::fromUtf16(key);
        values.push_back(ini.ReadString(s, k, QStringLiteral("default")));
        values.push_back(QString::number(ini.ReadInteger(s, k, -7)));
        values.push_back(ini.ValueExists(s, k) ? QStringLiteral("listed") : QStringLiteral("unlisted"));
        values.push_back(ini.ReadSection(s).join(u'\n'));
    }
    return values;
}

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fuzzsupport::ScratchDir scratch("ini-fuzz");
    const QString path = QString::fromStdString(scratch.Write("config.ini", data, size));

    const TMemIniFile mem(path);
    for (const auto &[section, key] : kKeys)
        mem.ReadBool(QString::fromUtf16(section), QString::fromUtf16(key), true);

    TIniFile ini(path);
    const std::vector<QString> single = ReadAll(ini);
    {
        const IniReadPass pass(ini);
        Check(ReadAll(ini) == single);
    }

    const QString agent = QStringLiteral("fuzz agent");
    if (!ini.WriteString(QStringLiteral("Browser"), QStringLiteral("UserAgent"), agent))
        return 0;
    const std::vector<QString> written = ReadAll(ini);
    Check(ini.ReadString(QStringLiteral("Browser"), QStringLiteral("UserAgent"), QString()) == agent);
    // The keys outside [Browser] read as before.
    for (size_t i = 0; i < std::size(kKeys); ++i) {
        if (QString::fromUtf16(kKeys[i].first).compare(u"Browser", Qt::CaseInsensitive) == 0)
            continue;
        for (size_t j = 0; j < 4; ++j)
            Check(written[i * 4 + j] == single[i * 4 + j]);
    }
    {
        const IniReadPass pass(ini);
        Check(ini.WriteString(QStringLiteral("Position"), QStringLiteral("Top"), QStringLiteral("12")));
        const std::vector<QString> inPass = ReadAll(ini);
        Check(inPass == ReadAll(TIniFile(path)));
    }
    return 0;
}
