#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// A settings file read whole into memory as UTF-8 (a leading UTF-8 byte-order mark is skipped; no other
// mark is recognised). Lines break at CR LF, LF or CR and are trimmed of every character up to U+0020;
// empty lines and lines beginning with ";" are skipped; "[name]" opens a section; in a section, a line
// with "=" holds a key and a value, both trimmed. Section and key names match ignoring case; the first
// matching section, and in it the first matching key, wins; values are not cut. Read-only; any thread.
class TMemIniFile
{
public:
    // A missing file gives an empty configuration; one that exists but cannot be read, is not a regular
    // file or is larger than kIniFileCap gives an empty configuration and LoadError().
    explicit TMemIniFile(const QString &fileName);

    const QString &LoadError() const { return loadError_; }

    QString ReadString(const QString &section, const QString &ident, const QString &defaultValue) const;
    // ReadString with an empty default, converted by IniTextToIntDef.
    int ReadInteger(const QString &section, const QString &ident, int defaultValue) const;
    // ReadInteger with the default as 0 or 1; any other number than 0 is true.
    bool ReadBool(const QString &section, const QString &ident, bool defaultValue) const;

private:
    struct Entry {
        QString name;
        QString value;
    };
    struct Section {
        QString name;
        std::vector<Entry> entries;
    };
    std::vector<Section> sections_;
    QString loadError_;
};

// Splits a text into lines at CR LF, LF or CR, as a string list's text setter does; a final line break
// adds no empty line.
QStringList SplitTextLines(const QString &text);
