/*
 * Parses a settings file once, in the constructor, into sections kept in file order, and answers
 * lookups from that list without going back to the disk. ReadBool goes through ReadInteger and
 * that through ReadString, so a single search decides what matches. Repeated sections stay stored,
 * but a lookup stops at the first.
 */
#include "platform/mem_ini_file.h"

#include "platform/ini_file.h"
#include "platform/regular_file.h"
#include "platform/text_helpers.h"

QStringList SplitTextLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        // CR LF is one break: in "a\r\nb" the index steps onto the LF, so the next line starts at
        // 3 and no empty line comes between.
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

TMemIniFile::TMemIniFile(const QString &fileName)
{
    QByteArray bytes;
    const FileReadResult read = ReadRegularFile(fileName, kIniFileCap, &bytes, &loadError_);
    if (read != FileReadResult::Read)
        return;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);

    Section *current = nullptr;
    for (const QString &line : SplitTextLines(QString::fromUtf8(bytes))) {
        const QString s = TrimControl(line);
        if (s.isEmpty() || s.startsWith(u';'))
            continue;
        if (s.startsWith(u'[') && s.endsWith(u']')) {
            sections_.push_back({TrimControl(QStringView(s).mid(1, s.size() - 2)), {}});
            // Growth of sections_ may move its elements, so this pointer is taken anew after each
            // push_back and none is added while it is in use.
            current = &sections_.back();
            continue;
        }
        if (!current)
            continue;
        // Only the first "=" separates: "a=b=c" gives key "a" and value "b=c".
        const qsizetype eq = s.indexOf(u'=');
        if (eq < 0)
            continue;
        current->entries.push_back({TrimControl(QStringView(s).left(eq)), TrimControl(QStringView(s).mid(eq + 1))});
    }
}

QString TMemIniFile::ReadString(const QString &section, const QString &ident, const QString &defaultValue) const
{
    for (const Section &sec : sections_) {
        if (sec.name.compare(section, Qt::CaseInsensitive) != 0)
            continue;
        for (const Entry &entry : sec.entries) {
            if (entry.name.compare(ident, Qt::CaseInsensitive) == 0)
                return entry.value;
        }
        break; // only the first section of that name counts
    }
    return defaultValue;
}

int TMemIniFile::ReadInteger(const QString &section, const QString &ident, int defaultValue) const
{
    // A missing key and an empty value look the same here.
    return IniTextToIntDef(ReadString(section, ident, QString()), defaultValue);
}

bool TMemIniFile::ReadBool(const QString &section, const QString &ident, bool defaultValue) const
{
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}
