#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// Integer rule of the ini readers: "0x"/"0X" at the start of a value longer than two characters means
// hexadecimal, like "$"; then an optional sign and decimal digits, or "$" and 1 to 8 hex digits (taken
// as 32 bits, so "$FFFFFFFF" is -1). Anything else, empty included, gives `fallback`.
int IniTextToIntDef(const QString &text, int fallback);

// Values longer than this many UTF-16 units arrive cut to it (the profile functions' 2048-unit buffer).
inline constexpr qsizetype kIniValueCap = 2047;

// Largest settings file that is read or rewritten (every value is cut to kIniValueCap anyway).
inline constexpr qint64 kIniFileCap = qint64{1} << 20;

// The settings file, read and written with the rules of the Windows profile functions:
// - encoding: a UTF-16 LE/BE or UTF-8 byte-order mark decides; without one the bytes are UTF-8;
// - section and key names match ignoring case; the first matching section, and in it the first
//   matching key, wins; names and values are trimmed of blanks and tabs; lines beginning with ";" are
//   comments; key lines before any section belong to none;
// - a value arrives cut to kIniValueCap units;
// - outside a IniReadPass every call reads the file afresh; a missing or unreadable file, one that is
//   not a regular file and one larger than kIniFileCap read as empty (and are never rewritten);
// - every write rewrites the file atomically, in its own encoding, touching no other line.
// Creating the object does not touch the file. UI thread (the object holds only the path).
class TIniFile
{
public:
    explicit TIniFile(QString fileName) : fileName_(std::move(fileName)) {}

    const QString &FileName() const { return fileName_; }

    QString ReadString(const QString &section, const QString &ident, const QString &defaultValue) const;
    // ReadString with an empty default, converted by IniTextToIntDef. Inside a IniReadPass a value that is
    // there but is no whole number is noted for the pass (IniReadPass::NotWholeNumbers).
    int ReadInteger(const QString &section, const QString &ident, int defaultValue) const;
    // The key names of the section, in file order (duplicates included); empty when it is missing.
    QStringList ReadSection(const QString &section) const;
    // True when the section lists the key, whatever its value (an empty one included).
    bool ValueExists(const QString &section, const QString &ident) const;

    // Sets the first matching key's value, or appends the key to the first matching section, or
    // appends the section with the key to the file (creating the file). On failure the file is left as
    // it was and `error` gets "<path> に書き込めません"; a file without any write permission bit counts
    // as read-only and is refused even for a privileged user.
    [[nodiscard]] bool WriteString(const QString &section, const QString &ident, const QString &value,
                                   QString *error = nullptr);

private:
    friend class IniReadPass;
    struct Snapshot;
    // Calls `visit` with the name and value of each key of the first section called `section`, until it
    // returns false: in the running read pass's text, or else in the file as it is read now.
    void WalkSection(const QString &section,
                     const std::function<bool(const QString &name, const QString &value)> &visit) const;
    QString fileName_;
    mutable std::shared_ptr<Snapshot> pass_; // the file as read by the running read pass, if any
};

// One line of the settings file as the readers take it.
struct IniLineSeen {
    enum class Kind {
        Blank,   // empty, blanks only, or a ";" comment
        Section, // "[name]" (a missing "]" is forgiven, as the readers do)
        Key,     // "name=value"
        Other,   // anything else: no reader takes it
    };
    Kind kind = Kind::Blank;
    int number = 0; // from 1
    QString name;   // Section and Key lines: the name, trimmed (a key's may be empty)
};

// A run of reads that sees the file as it was read once, when the pass began: every read of `ini` while
// the pass lives uses that one parse instead of reading the whole file again, and a WriteString through
// `ini` keeps it current. Passes nest. Same thread as the object.
class IniReadPass
{
public:
    explicit IniReadPass(const TIniFile &ini);
    ~IniReadPass();
    IniReadPass(const IniReadPass &) = delete;
    IniReadPass &operator=(const IniReadPass &) = delete;

    // Why the file was not read (unreadable, not a regular file, over kIniFileCap), naming it; empty
    // when it was read or is missing. The reads of the pass then see an empty file.
    const QString &Error() const;

    // One line for each key read as a number during the pass whose value is not empty and not a whole
    // number, in the order first read: "config.ini: [Browser] Quit=yes is not a whole number; 0 is used"
    // (the file's name, the section and key as the program asks for them, the value as written, and the
    // default taken instead). A setting that reads as 0 without a word would steer the run unseen.
    QStringList NotWholeNumbers() const;

    // Every line of the file as the pass read it, in file order; nothing for a file that was not read.
    // Values are left out: they may be secrets.
    std::vector<IniLineSeen> Lines() const;

private:
    const TIniFile &ini_;
    std::shared_ptr<TIniFile::Snapshot> outer_;
    QString error_;
};
