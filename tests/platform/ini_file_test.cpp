/*
 * Checks the two settings readers, TIniFile and TMemIniFile, by putting exact bytes on disk,
 * reading values through a reader and, after a write, comparing the bytes of the whole file. Each
 * file test gets its own temporary folder, and its table rows mostly reuse one config.ini there,
 * so a row must set up the file before it reads. TIniFile goes back to the disk for each call
 * unless an IniReadPass is open, which is why one object can serve several versions of a file. The
 * conversion of text to numbers is tested without a file.
 */
#include "platform/ini_file.h"
#include "platform/mem_ini_file.h"

#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives an empty array for a file that cannot be opened as well as for an empty one. The refused
// writes below rely on this for a missing path and for a folder.
QByteArray ReadIniBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because ASSERT needs it; a failure leaves only this helper, and the caller goes on.
// The file is opened without text mode, so line breaks land as given, and it is closed on return,
// before a reader looks at it.
void WriteIniBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Splits each UTF-16 unit into two bytes and adds no byte order mark; the caller puts that in
// front. 値 is U+5024, so it becomes 24 50 in little endian and 50 24 in big endian.
QByteArray Utf16(const QString &text, bool littleEndian)
{
    QByteArray out;
    for (const QChar ch : text) {
        const char lo = static_cast<char>(ch.unicode() & 0xFF), hi = static_cast<char>(ch.unicode() >> 8);
        littleEndian ? out.append(lo).append(hi) : out.append(hi).append(lo);
    }
    return out;
}

class IniFileTest : public testing::Test
{
protected:
    QString Path(const char *name = "config.ini") const { return QString::fromStdString(dir_ / name); }

    // googletest builds a new fixture for each test, so no test sees files that another one made.
    testsupport::TempDir dir_;
};

// Lookup trims the value and ignores case, while the write must leave the blank after 値 as it was.
// The new key goes behind the last line of [Main], before [Other], in the file's own encoding and
// with its mark neither lost nor doubled.
TEST_F(IniFileTest, EachEncodingIsReadAndRewrittenInItsOwnForm)
{
    struct Case {
        const char *name;
        QByteArray bom;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        QByteArray (*encode)(const QString &);
    };
    const Case kCases[] = {
        {"utf8_without_bom", {}, [](const QString &s) { return s.toUtf8(); }},
        {"utf8_bom", "\xEF\xBB\xBF", [](const QString &s) { return s.toUtf8(); }},
        {"utf16_le", "\xFF\xFE", [](const QString &s) { return Utf16(s, true); }},
        {"utf16_be", "\xFE\xFF", [](const QString &s) { return Utf16(s, false); }},
    };
    const QString before = u"[Main]\r\nName = 値 \r\n[Other]\r\nx=1\r\n"_qs;
    const QString after = u"[Main]\r\nName = 値 \r\nAdded=新しい\r\n[Other]\r\nx=1\r\n"_qs;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteIniBytes(Path(), c.bom + c.encode(before));
        TIniFile ini(Path());
        EXPECT_EQ(ini.ReadString(u"main"_qs, u"NAME"_qs, u"-"_qs), u"値"_qs);
        ASSERT_TRUE(ini.WriteString(u"Main"_qs, u"Added"_qs, u"新しい"_qs));
        EXPECT_EQ(ReadIniBytes(Path()), c.bom + c.encode(after));
        EXPECT_EQ(ini.ReadString(u"Main"_qs, u"Added"_qs, u"-"_qs), u"新しい"_qs);
    }
}

TEST_F(IniFileTest, LookupRules)
{
    // Each odd line stands for a rule in the table below. Port comes twice and the first one,
    // 9222, must win; Path holds a second equals sign, and the split is at the first; UserAgent
    // has an empty value, which is not the same as a missing key.
    WriteIniBytes(Path(),
                  "; Port=1\r\n"
                  "orphan=before any section\r\n"
                  "[Browser]\r\n"
                  "Port = 9222\r\n"
                  "port=1111\r\n"
                  " UserAgent =\r\n"
                  "Path=C:\\a=b\r\n"
                  "NoEquals\r\n"
                  ";Hidden=x\r\n"
                  "[ browser ]\r\n"
                  "Extra=late\r\n"
                  "[Tabs]\r\n"
                  "\tKey\t=\ttab value\t\r\n");
    struct Case {
        const char *name;
        QString section, key, want;
    };
    const Case kCases[] = {
        {"names_ignore_case", u"BROWSER"_qs, u"PORT"_qs, u"9222"_qs},
        {"present_empty_value", u"Browser"_qs, u"UserAgent"_qs, u""_qs},
        {"value_keeps_later_equals", u"Browser"_qs, u"Path"_qs, u"C:\\a=b"_qs},
        {"later_duplicate_section_unseen", u"Browser"_qs, u"Extra"_qs, u"default"_qs},
        {"comment_line", u"Browser"_qs, u"Hidden"_qs, u"default"_qs},
        {"line_without_equals", u"Browser"_qs, u"NoEquals"_qs, u"default"_qs},
        {"key_before_any_section", u""_qs, u"orphan"_qs, u"default"_qs},
        {"tabs_trimmed", u"Tabs"_qs, u"Key"_qs, u"tab value"_qs},
        {"missing_section", u"Nope"_qs, u"Port"_qs, u"default"_qs},
    };
    TIniFile ini(Path());
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ini.ReadString(c.section, c.key, u"default"_qs), c.want);
    }

    // Keys are listed in file order with the spelling of the file, and a duplicate is listed
    // again, so both Port and port appear. Comments, lines without an equals sign and the later
    // section add nothing.
    EXPECT_EQ(ini.ReadSection(u"browser"_qs), (QStringList{u"Port"_qs, u"port"_qs, u"UserAgent"_qs, u"Path"_qs}));
    EXPECT_TRUE(ini.ValueExists(u"Browser"_qs, u"useragent"_qs));
    EXPECT_FALSE(ini.ValueExists(u"Browser"_qs, u"Extra"_qs));
    EXPECT_FALSE(ini.ValueExists(u"Browser"_qs, u"NoEquals"_qs));
    EXPECT_FALSE(ini.ValueExists(u"Browser"_qs, u"Hidden"_qs));

    // A file that does not exist reads like an empty one: the default comes back and the section
    // has no keys.
    TIniFile missing(Path("absent.ini"));
    EXPECT_EQ(missing.ReadString(u"Browser"_qs, u"Port"_qs, u"d"_qs), u"d"_qs);
    EXPECT_TRUE(missing.ReadSection(u"Browser"_qs).isEmpty());
}

TEST_F(IniFileTest, ValuesArriveCutTo2047Units)
{
    struct Case {
        const char *name;
        QString value;
        QString want;
    };
    // With 2046 letters in front, the emoji's two units are numbers 2047 and 2048, so a cut at
    // 2047 would fall between them. The result is therefore 2046 units long, one short of the cap.
    const QString a2046(2046, u'a');
    const Case kCases[] = {
        {"exactly_at_cap", QString(2047, u'x'), QString(2047, u'x')},
        {"over_cap", QString(3000, u'y'), QString(2047, u'y')},
        // The cut would split a surrogate pair; the half is dropped instead of arriving alone.
        {"pair_across_cap", a2046 + u"😀tail"_qs, a2046},
    };
    // Made before the file exists and used for all rows: each ReadString must see the bytes
    // written just before it.
    TIniFile ini(Path());
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteIniBytes(Path(), "[S]\r\nk=" + c.value.toUtf8() + "\r\n");
        EXPECT_EQ(ini.ReadString(u"S"_qs, u"k"_qs, {}), c.want);
    }
}

// The default of -99 is not the right value of any row, so it marks text that was turned down as a
// whole, such as "12abc", where no leading number is taken.
TEST(IniTextToIntDef, DecimalAndHexRules)
{
    struct Case {
        const char *name;
        const char *text;
        int want;
    };
    // Hex and decimal differ at the edge of 32 bits. $FFFFFFFF fills all the bits and wraps to -1,
    // but a ninth digit gives the default, and so does decimal 2147483648, one past the largest
    // int. 0x2400 is 2 * 4096 + 4 * 256 = 9216.
    const Case kCases[] = {
        {"decimal", "9222", 9222},
        {"zero_x_hex", "0x2400", 9216},
        {"upper_zero_x", "0X1f", 31},
        {"dollar_hex", "$10", 16},
        {"dollar_full_width_wraps", "$FFFFFFFF", -1},
        {"negative", "-5", -5},
        {"plus", "+7", 7},
        {"word", "abc", -99},
        {"empty", "", -99},
        {"prefix_only", "0x", -99},
        {"dollar_only", "$", -99},
        {"trailing_junk", "12abc", -99},
        {"inner_blank", "1 2", -99},
        {"over_int", "2147483648", -99},
        {"int_min", "-2147483648", INT_MIN},
        {"nine_hex_digits", "$100000000", -99},
        {"decimal_point", "1.5", -99},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IniTextToIntDef(QString::fromUtf8(c.text), -99), c.want);
    }
}

TEST_F(IniFileTest, WritesReplaceOrAppendAndTouchNothingElse)
{
    struct Case {
        const char *name;
        // nullopt differs from an empty array, which would create an empty file.
        std::optional<QByteArray> before; // nullopt: no file yet
        const char *section, *key, *value;
        QByteArray after;
    };
    // A replaced line takes the caller's spelling, so top=5 becomes Top=-12 while the second Top
    // stays. A new key goes before the blank lines that end a section. Added lines end in CRLF
    // even in a file with bare LF, and an unterminated last line is closed first. The bytes \xC3(
    // and \x80\xFF are not valid UTF-8 and would be lost if the whole file were decoded and
    // encoded again.
    const Case kCases[] = {
        {"creates_missing_file", std::nullopt, "Browser", "UserAgent", "", "[Browser]\r\nUserAgent=\r\n"},
        {"appends_section_after_unterminated_line", "[A]\r\nx=1", "Browser", "UserAgent", "",
         "[A]\r\nx=1\r\n[Browser]\r\nUserAgent=\r\n"},
        {"appends_key_after_last_line_of_section", "[Browser]\r\nPort=1\r\n\r\n[Mail]\r\nUser=u\r\n", "browser",
         "UserAgent", "", "[Browser]\r\nPort=1\r\nUserAgent=\r\n\r\n[Mail]\r\nUser=u\r\n"},
        {"replaces_first_matching_key_only", "[Position]\r\ntop=5\r\nTop=6\r\n", "Position", "Top", "-12",
         "[Position]\r\nTop=-12\r\nTop=6\r\n"},
        {"first_of_duplicate_sections", "[A]\r\nx=1\r\n[B]\r\n[A]\r\n", "a", "y", "2",
         "[A]\r\nx=1\r\ny=2\r\n[B]\r\n[A]\r\n"},
        {"into_unterminated_empty_section", "[A]", "A", "k", "v", "[A]\r\nk=v\r\n"},
        {"other_breaks_kept", "[A]\nx=1\n[B]\ny=2\n", "B", "z", "3", "[A]\nx=1\n[B]\ny=2\nz=3\r\n"},
        {"undecodable_bytes_survive", "[A]\r\nv=\xC3(\x80\xFF\r\n[B]\r\n", "B", "k", "1",
         "[A]\r\nv=\xC3(\x80\xFF\r\n[B]\r\nk=1\r\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left behind; otherwise the row without a file would start
        // from an old one.
        QFile::remove(Path());
        if (c.before)
            WriteIniBytes(Path(), *c.before);
        TIniFile ini(Path());
        QString error;
        ASSERT_TRUE(
            ini.WriteString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), QString::fromUtf8(c.value), &error))
            << error.toStdString();
        EXPECT_EQ(ReadIniBytes(Path()), c.after);
    }
}

TEST_F(IniFileTest, WriteReplacesTheFileAtomicallyAndKeepsItsMode)
{
    WriteIniBytes(Path(), "[Position]\r\nTop=1\r\n");
    // A mode that a newly created file would hardly get by default, so finding it again shows that
    // it was carried over.
    ASSERT_EQ(::chmod(Path().toLocal8Bit().constData(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(Path().toLocal8Bit().constData(), &before), 0);

    TIniFile ini(Path());
    ASSERT_TRUE(ini.WriteString(u"Position"_qs, u"Top"_qs, u"2"_qs));

    struct stat after {};
    ASSERT_EQ(::stat(Path().toLocal8Bit().constData(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A new inode means that another file took over the name, so a reader sees either the old
    // content or the new, not a half-written mix.
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was changed in place, not replaced";
    // Hidden entries are listed too, so a temporary file left behind by the write would show up
    // here.
    EXPECT_EQ(
        QDir(QString::fromStdString(dir_.path())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{u"config.ini"_qs});
    EXPECT_EQ(ReadIniBytes(Path()), "[Position]\r\nTop=2\r\n");
}

// Each refused write must return false and name the path in its message, whatever the cause.
TEST_F(IniFileTest, RefusedWritesLeaveTheFileAndReportThePath)
{
    struct Case {
        const char *name;
        QString path;
        void (*prepare)(const QString &);
        QByteArray keep;
    };
    const Case kCases[] = {
        // Read-only is refused even for root, as the read-only attribute is on the original platform.
        {"read_only_file", Path(),
         [](const QString &p) {
             WriteIniBytes(p, "[A]\r\n");
             ::chmod(p.toLocal8Bit().constData(), 0444);
         },
         "[A]\r\n"},
        {"missing_folder", Path("no/such/folder/config.ini"), [](const QString &) {}, {}},
        {"folder_in_the_way", Path("dir.ini"), [](const QString &p) { QDir().mkpath(p); }, {}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        c.prepare(c.path);
        TIniFile ini(c.path);
        QString error;
        EXPECT_FALSE(ini.WriteString(u"Browser"_qs, u"UserAgent"_qs, {}, &error));
        EXPECT_EQ(error, c.path + u" に書き込めません"_qs);
        EXPECT_EQ(ReadIniBytes(c.path), c.keep);
        // The refused value must not live on in the reader either: a read still gives the default.
        EXPECT_EQ(ini.ReadString(u"Browser"_qs, u"UserAgent"_qs, u"d"_qs), u"d"_qs);
    }
}

// A start-up reads some forty keys: within a pass the file is read and parsed once, so a change on disk
// shows only after the pass, while the pass's own writes show at once.
TEST_F(IniFileTest, ReadPassReadsTheFileOnce)
{
    WriteIniBytes(Path(), "[Browser]\r\nPort=1\r\nHomePage=a\r\n");
    TIniFile ini(Path());
    {
        // The pass lasts as long as this object, so the braces around it decide when reads go back
        // to the disk.
        const IniReadPass pass(ini);
        EXPECT_TRUE(pass.Error().isEmpty());
        EXPECT_EQ(ini.ReadInteger(u"Browser"_qs, u"Port"_qs, 0), 1);
        // Changes the file behind the pass; the reads that follow must still give Port=1 from the
        // content taken when the pass began.
        WriteIniBytes(Path(), "[Browser]\r\nPort=2\r\nHomePage=b\r\n");
        EXPECT_EQ(ini.ReadInteger(u"Browser"_qs, u"Port"_qs, 0), 1);
        EXPECT_EQ(ini.ReadSection(u"Browser"_qs), (QStringList{u"Port"_qs, u"HomePage"_qs}));
        {
            // A nested pass reads the file afresh and sees b. When it ends, the outer pass has its
            // own older content back, hence the a below.
            const IniReadPass inner(ini);
            EXPECT_EQ(ini.ReadString(u"Browser"_qs, u"HomePage"_qs, {}), u"b"_qs);
        }
        EXPECT_EQ(ini.ReadString(u"Browser"_qs, u"HomePage"_qs, {}), u"a"_qs);
        ASSERT_TRUE(ini.WriteString(u"Browser"_qs, u"UserAgent"_qs, u"ua"_qs));
        EXPECT_TRUE(ini.ValueExists(u"Browser"_qs, u"UserAgent"_qs));
        EXPECT_EQ(ini.ReadString(u"Browser"_qs, u"UserAgent"_qs, u"-"_qs), u"ua"_qs);
    }
    // The write made within the pass started from the file on disk, not from the pass's older
    // content; otherwise Port=1 and HomePage=a would have come back.
    EXPECT_EQ(ReadIniBytes(Path()), "[Browser]\r\nPort=2\r\nHomePage=b\r\nUserAgent=ua\r\n");
    EXPECT_EQ(ini.ReadInteger(u"Browser"_qs, u"Port"_qs, 0), 2);
}

// A settings file that is not a regular file, or too large, reads as empty without stalling on a FIFO or
// reading a device without end, is named by the pass's error, and is never replaced by a write.
TEST_F(IniFileTest, WrongKindFilesReadAsEmptyAndAreNeverRewritten)
{
    struct Case {
        const char *name;
        void (*make)(const QString &);
        const char *why;
    };
    // Opening a FIFO to read can block until a writer comes, and /dev/zero has no end, so the kind
    // of file must be known before reading. In the last row "[Browser]", its line break and
    // "Port=" add 16 bytes to kIniFileCap digits, which puts the file just past the cap.
    const Case kCases[] = {
        {"fifo", [](const QString &p) { ::mkfifo(QFile::encodeName(p).constData(), 0644); }, "not a regular file"},
        {"symlink_to_dev_zero",
         [](const QString &p) { EXPECT_EQ(::symlink("/dev/zero", QFile::encodeName(p).constData()), 0); },
         "not a regular file"},
        {"one_long_line_over_the_cap",
         [](const QString &p) { WriteIniBytes(p, "[Browser]\r\nPort=" + QByteArray(kIniFileCap, '1')); },
         "larger than 1048576 bytes"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const QString path = Path(c.name);
        c.make(path);
        struct stat before {};
        // lstat looks at the link itself. stat would follow it to /dev/zero and miss a link that
        // was replaced by a regular file.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before), 0);

        TIniFile ini(path);
        EXPECT_EQ(ini.ReadString(u"Browser"_qs, u"Port"_qs, u"d"_qs), u"d"_qs);
        {
            const IniReadPass pass(ini);
            EXPECT_EQ(pass.Error(), u"Refused file \""_qs + path + u"\": "_qs + QString::fromUtf8(c.why));
            EXPECT_TRUE(ini.ReadSection(u"Browser"_qs).isEmpty());
            // The refusal must hold within a pass too, where the reads find no content: a write
            // that took this for an empty file would replace it.
            EXPECT_FALSE(ini.WriteString(u"Browser"_qs, u"UserAgent"_qs, {}));
        }
        EXPECT_FALSE(TMemIniFile(path).LoadError().isEmpty());
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

// TMemIniFile differs from TIniFile on purpose-built rows: it takes UTF-8 only, and it hands over
// a value of 3000 units whole, where TIniFile cuts at 2047.
TEST_F(IniFileTest, MemIniFileReadsUtf8WithItsOwnRules)
{
    struct Case {
        const char *name;
        QByteArray file;
        const char *section, *key;
        QString want;
    };
    // "[Other" without its bracket does not open a section, so the User line after it still
    // belongs to [Mail]. UTF-16 text is not an error: the file loads, but no key is found.
    // QByteArrayLiteral keeps the zero bytes of that row, where a plain string would end at the
    // first.
    const Case kCases[] = {
        {"bom_skipped", "\xEF\xBB\xBF[Mail]\r\nUser=名前\r\n", "mail", "USER", u"名前"_qs},
        {"control_chars_trimmed", "[Mail]\r\n\x01User\x1f=\t x \x02\r\n", "Mail", "User", u"x"_qs},
        {"cr_only_breaks", "[Mail]\rA=1\rUser=u\r", "Mail", "User", u"u"_qs},
        {"first_section_wins", "[Mail]\nA=1\n[MAIL]\nUser=late\n", "Mail", "User", u"-"_qs},
        {"first_key_wins", "[Mail]\nuser=1\nUser=2\n", "Mail", "User", u"1"_qs},
        {"comment_skipped", "[Mail]\n;User=x\n", "Mail", "User", u"-"_qs},
        {"unclosed_section_is_not_a_section", "[Mail]\n[Other\nUser=kept\n", "Mail", "User", u"kept"_qs},
        {"utf16_not_recognised", QByteArrayLiteral("\xFF\xFE[\0M\0a\0i\0l\0]\0\r\0\n\0U\0s\0e\0r\0=\0x\0"), "Mail",
         "User", u"-"_qs},
        {"long_value_not_cut", "[Mail]\nUser=" + QByteArray(3000, 'v') + "\n", "Mail", "User", QString(3000, u'v')},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        WriteIniBytes(Path(), c.file);
        const TMemIniFile ini(Path());
        EXPECT_TRUE(ini.LoadError().isEmpty());
        EXPECT_EQ(ini.ReadString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), u"-"_qs), c.want);
    }

    // A missing file is a normal start and gives no error, but something that is there and cannot
    // be read, here a folder, must be reported.
    const TMemIniFile missing(Path("absent.ini"));
    EXPECT_TRUE(missing.LoadError().isEmpty());
    QDir().mkpath(Path("dir.ini"));
    const TMemIniFile unreadable(Path("dir.ini"));
    EXPECT_FALSE(unreadable.LoadError().isEmpty());
}

} // namespace
