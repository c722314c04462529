// Disclosure documents to text: the HTML conversion, byte-order marks, archive extraction with its
// folder rules, and the small helpers of the report run (file names, JSON quoting, settings).
#include "ai/disclosure_text.h"
#include "ai/edinet.h"
#include "beside/beside_file.h"
#include "platform/data_protection.h"
#include "platform/ini_file.h"
#include "platform/json_reader.h"
#include "platform/text_helpers.h"
#include "tests/ai/ai_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <utility>

using aitest::ReadAll;
using aitest::WriteZip;

namespace {

QString Q(const std::string &s) { return QString::fromStdString(s); }

} // namespace

TEST(DisclosureText, HtmlToText)
{
    struct Case {
        const char *name;
        const char *html;
        const char *want;
    };
    const Case cases[] = {
        {"paragraph_br_script", "<p>A&amp;B</p><br/><script type=\"x\">var a = '<b>';\n</script>C", "A&B\nC"},
        {"nbsp_folds_with_blank", "a&nbsp;&nbsp; b", "a b"},
        {"upper_case_entity", "x &AMP; y", "x & y"},
        {"numeric_entity_stays", "&#34;&#39;&#x41;", "&#34;'&#x41;"},
        {"crlf_between_lines", "one\r\ntwo", "one \ntwo"},
        {"escaped_entity_decodes_once", "&amp;lt;b&amp;gt; &amp;amp; &amp;nbsp;", "&lt;b&gt; &amp; &nbsp;"},
        {"decoded_tag_stays", "&lt;i&gt;kept&lt;/i&gt;", "<i>kept</i>"},
        {"style_dropped_case_insensitive", "<STYLE>\np{color:red}\n</Style>text", "text"},
        {"closing_cells_break_lines", "<table><tr><td>1</td><td>2</td></tr></table>", "1\n2"},
        {"blank_lines_collapse", "a<br>\n \n<br >\t<hr/>b", "a\nb"},
        {"ideographic_and_no_break_space", "a\u3000\u3000b\u00a0c", "a b c"},
        {"tag_across_lines", "x<span\nclass=\"y\">z</span>", "xz"},
        {"trim_ends", "  \n\t<div> body </div>\n\n", "body"},
        {"other_named_entity_stays", "&copy; &QUOT;q&quot;", "&copy; \"q\""},
        {"script_without_end_keeps_its_text", "a<script>b", "ab"},
        {"removed_script_joins_a_tag", "x<b<script>y</script>r>z", "xz"},
        {"script_inside_style", "<style>a<script>b</style>c</script>d", "a\nd"},
        {"break_inside_closing_tag", "a</<br>p>b", "a\nb"},
        {"tag_around_a_break", "a<i <br> j>b", "ab"},
        {"empty_brackets_stay", "a<>b", "a<>b"},
        {"lone_angle_brackets", "a < b <c", "a < b <c"},
        {"entity_split_by_a_tag", "&am<i>p;", "&"},
        {"long_s_folds_to_s", "<\u017Fcript>x</SCRIPT>y", "y"},
        {"one_line_break_between_blanks", " a \v\n b\n\n\n c ", "a \v\n b\n c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HtmlToText(QString::fromUtf8(c.html)).toStdString(), c.want);
    }
}

namespace {

// The conversion as its rules read, each a regular expression over the whole result of the one before,
// the entities decoded once (the ampersand last, so that it makes no entity for the others).
QString HtmlToTextRuleByRule(QString s)
{
    const auto replace = [&s](const char *pattern, const QString &with) {
        s.replace(QRegularExpression(QString::fromLatin1(pattern)), with);
    };
    const QString lf(QLatin1Char('\n'));
    replace("(?is)<script[^>]*>.*?</script>", lf);
    replace("(?is)<style[^>]*>.*?</style>", lf);
    replace("(?i)<\\s*(br|hr)\\s*/?>", lf);
    replace("(?i)</\\s*(p|div|li|tr|h[1-6]|section|header|footer|article|table|thead|tbody|tfoot|th|td)>", lf);
    replace("(?is)<[^>]+>", QString());
    for (const auto &[entity, text] :
         {std::pair{"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        s.replace(QLatin1String(entity), QLatin1String(text), Qt::CaseInsensitive);
    replace("[\\x{00A0}\\x{3000}]", QStringLiteral(" "));
    replace("[ \\t\\r\\f]+", QStringLiteral(" "));
    replace("\\n\\s*\\n+", lf);
    return TrimControl(s);
}

} // namespace

// Documents put together from the pieces where the rules meet (tags cut by scripts, breaks inside
// closing tags, entities next to each other, folded letters, blanks of every kind) give what the rules
// give one after the other.
TEST(DisclosureText, HtmlToTextAgreesWithItsRulesOnRandomDocuments)
{
    const QString pieces[] = {
        "<script>",
        "<SCRIPT type=x>",
        "</script>",
        "</scrIPT>",
        "<style>",
        "</style>",
        "<\u017Ftyle>",
        "<br>",
        "< hr />",
        "<br/",
        "</p>",
        "</ TD>",
        "</th>",
        "</thead>",
        "</\n",
        "</h7>",
        "<",
        ">",
        "<>",
        "<b",
        "&",
        "&amp;",
        "&AMP;",
        "&lt;",
        "&gt;",
        "&nbsp;",
        "&nb\u017Fp;",
        "&quot;",
        "&#39;",
        "amp;",
        "lt;",
        "a",
        "xyz",
        "\u65E5",
        " ",
        "\t",
        "\r",
        "\n",
        "\v",
        "\f",
        "\u00A0",
        "\u3000",
        "/",
        "p",
        "br",
    };
    std::mt19937 random(20261214);
    std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 20000; ++round) {
        QString html;
        for (int i = length(random); i > 0; --i)
            html += pieces[piece(random)];
        ASSERT_EQ(HtmlToText(html), HtmlToTextRuleByRule(html)) << html.toStdString();
    }
}

// A UTF-16 document with one stray surrogate: the tags and blanks must still go.
TEST(DisclosureText, Utf16DocumentWithAStraySurrogateIsStillConverted)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (const char16_t unit : u"<p>a\tb</p>\xDFFF<br>c")
        bytes.append(static_cast<char>(unit & 0xFF)).append(static_cast<char>(unit >> 8));
    bytes.chop(2); // the terminating zero
    EXPECT_EQ(HtmlToText(DecodeTextBytes(bytes)), QStringLiteral("a b\n\uFFFD\nc"));
}

TEST(DisclosureText, DecodeTextBytesByByteOrderMark)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        QString want;
    };
    const Case cases[] = {
        {"utf8_bom", QByteArray("\xEF\xBB\xBF\xE6\x97\xA5", 6), QStringLiteral("日")},
        {"utf16le_bom", QByteArray("\xFF\xFE\xE5\x65\x41\x00", 6), QStringLiteral("日A")},
        {"utf16be_bom", QByteArray("\xFE\xFF\x65\xE5\x00\x41", 6), QStringLiteral("日A")},
        {"plain_utf8", QByteArray("\xE6\x97\xA5x"), QStringLiteral("日x")},
        {"half_utf8_bom_is_text", QByteArray("\xEF\xBB", 2), QString::fromUtf8(QByteArray("\xEF\xBB", 2))},
        {"utf16le_unpaired_low_surrogate", QByteArray("\xFF\xFE\x41\x00\xFF\xDF\x42\x00", 8),
         QStringLiteral("A\uFFFDB")},
        {"utf16be_unpaired_high_surrogate_at_end", QByteArray("\xFE\xFF\x00\x41\xD8\x3D", 6),
         QStringLiteral("A\uFFFD")},
        {"utf16le_pair_kept", QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6), QStringLiteral("\U0001F600")},
        {"empty", QByteArray(), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeTextBytes(c.bytes), c.want);
    }
}

TEST(DisclosureText, ExtractsEntriesAndConvertsHtmlFiles)
{
    testsupport::TempDir dir;
    const std::string zip = dir / "S100TEST.zip";
    ASSERT_TRUE(WriteZip(zip,
                         {{"XBRL/", ""},
                          {"XBRL/PublicDoc/a.htm", "<p>Hello&nbsp;world</p>"},
                          {"XBRL/PublicDoc/b.xbrl", "<xbrl/>"},
                          {"XBRL/AuditDoc/c.HTML", "\xEF\xBB\xBF<div>監査</div>"},
                          {"top.html", "<b>top</b>"}}));

    QString error;
    const QString textDir = ExtractZipToText(Q(zip), &error);
    ASSERT_EQ(textDir, Q(dir / "text")) << error.toStdString();
    EXPECT_TRUE(QFileInfo::exists(Q(dir / "work/XBRL/PublicDoc/a.htm")));
    EXPECT_EQ(ReadAll(Q(dir / "work/XBRL/PublicDoc/b.xbrl")), QByteArray("<xbrl/>"));
    EXPECT_EQ(ReadAll(Q(dir / "text/XBRL/PublicDoc/a.htm.txt")), QByteArray("Hello world"));
    EXPECT_EQ(ReadAll(Q(dir / "text/XBRL/AuditDoc/c.HTML.txt")), QStringLiteral("監査").toUtf8());
    EXPECT_EQ(ReadAll(Q(dir / "text/top.html.txt")), QByteArray("top"));
    EXPECT_FALSE(QFileInfo::exists(Q(dir / "text/XBRL/PublicDoc/b.xbrl.txt")));

    // A later archive adds to the shared folders and replaces files of the same name.
    const std::string second = dir / "S100NEXT.zip";
    ASSERT_TRUE(WriteZip(second, {{"top.html", "<i>again</i>"}}));
    ASSERT_EQ(ExtractZipToText(Q(second), &error), textDir) << error.toStdString();
    EXPECT_EQ(ReadAll(Q(dir / "text/top.html.txt")), QByteArray("again"));
    EXPECT_TRUE(QFileInfo::exists(Q(dir / "text/XBRL/PublicDoc/a.htm.txt")));
}

TEST(DisclosureText, RefusesEntriesOutsideTheWorkFolderAndDamagedArchives)
{
    struct Case {
        const char *name;
        const char *entry;
    };
    const Case cases[] = {
        {"parent_folder", "../escape.htm"},
        {"nested_parent", "XBRL/../../escape.htm"},
        {"backslash_parent", "..\\escape.htm"},
        {"absolute", "/tmp/escape.htm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        QDir().mkpath(Q(dir / "output"));
        const std::string zip = dir / "output/S100EVIL.zip";
        ASSERT_TRUE(WriteZip(zip, {{c.entry, "<p>x</p>"}}));
        QString error;
        EXPECT_TRUE(ExtractZipToText(Q(zip), &error).isEmpty());
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.entry))) << error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(Q(dir / "output/escape.htm")));
        EXPECT_FALSE(QFileInfo::exists(Q(dir / "escape.htm")));
    }

    testsupport::TempDir dir;
    const QString damaged = Q(dir / "bad.zip");
    QFile file(damaged);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("PK\x03\x04 not really an archive");
    file.close();
    QString error;
    EXPECT_TRUE(ExtractZipToText(damaged, &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

namespace {

// Every file under `root`, as paths relative to it, sorted.
QStringList FilesUnder(const QString &root)
{
    QStringList files;
    for (const QString &file : ListFilesDepthFirst(root, QString()))
        files << QDir(root).relativeFilePath(file);
    files.sort();
    return files;
}

// A file holding `bytes`; false when it cannot be written whole.
bool WriteWhole(const QString &path, const std::string &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
        file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

QStringList Sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

// A few kilobytes of archive can unpack to gigabytes: the bytes written are counted against the limits,
// and an archive refused part way takes back what it unpacked. What earlier archives left stays.
TEST(DisclosureText, RefusesArchivesPastTheirLimits)
{
    const std::string zeros(3 << 20, '\0'); // compresses to a few kilobytes
    const std::string part(400 << 10, 'x');
    const std::string html = "<p>" + std::string(200 << 10, 'a') + "</p>";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries;
        ZipTextLimits limits;
        const char *error; // what the error holds
        QStringList left;  // what work/ holds afterwards
    };
    const QStringList earlier = {QStringLiteral("XBRL/earlier.htm")};
    const Case cases[] = {
        {"one_entry_bomb",
         {{"a.htm", "<p>a</p>"}, {"bomb.bin", zeros}},
         {1 << 20, 64 << 20, 100},
         "unpacks to more than 1 MB (at bomb.bin)",
         earlier},
        {"bomb_in_a_new_folder",
         {{"XBRL/PublicDoc/a.htm", "<p>a</p>"}, {"XBRL/PublicDoc/deep/bomb.bin", zeros}},
         {1 << 20, 64 << 20, 100},
         "unpacks to more than 1 MB (at XBRL/PublicDoc/deep/bomb.bin)",
         earlier},
        {"entries_adding_up",
         {{"p1.bin", part}, {"p2.bin", part}, {"p3.bin", part}},
         {1 << 20, 64 << 20, 100},
         "unpacks to more than 1 MB (at p3.bin)",
         earlier},
        {"entry_outside_after_good_ones",
         {{"a.htm", "<p>a</p>"}, {"../escape.htm", "x"}},
         {1 << 20, 64 << 20, 100},
         "archive entry outside the work folder refused: ../escape.htm",
         earlier},
        {"html_too_large_for_memory",
         {{"big.htm", html}},
         {1 << 20, 100 << 10, 100},
         "HTML file larger than 102400 bytes",
         earlier + QStringList{QStringLiteral("big.htm")}},
        {"too_many_entries",
         {{"a.bin", "a"}, {"b.bin", "b"}, {"c.bin", "c"}},
         {1 << 20, 64 << 20, 2},
         "more than 2 entries",
         earlier},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string zip = dir / "S100BOMB.zip";
        ASSERT_TRUE(WriteZip(zip, c.entries));
        ASSERT_LT(QFileInfo(Q(zip)).size(), 1 << 20);
        ASSERT_TRUE(QDir().mkpath(Q(dir / "work/XBRL")));
        QFile earlierFile(Q(dir / "work/XBRL/earlier.htm"));
        ASSERT_TRUE(earlierFile.open(QIODevice::WriteOnly));
        earlierFile.write("<p>from an earlier document</p>");
        earlierFile.close();
        QString error;
        EXPECT_TRUE(ExtractZipToText(Q(zip), &error, c.limits).isEmpty());
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        EXPECT_EQ(FilesUnder(Q(dir / "work")), Sorted(c.left));
        EXPECT_FALSE(QDir(Q(dir / "work/XBRL/PublicDoc")).exists());
        EXPECT_FALSE(QFileInfo::exists(Q(dir / "text/big.htm.txt")));
    }
}

namespace {

// Bytes that do not compress, so that an archive holds them as they are.
std::string Noise(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Flips one byte in the middle of the stored data of the archive's entry `name`, so that unpacking it
// fails its checksum.
bool DamageEntry(const std::string &zip, const std::string &name)
{
    QByteArray bytes = ReadAll(Q(zip));
    // The first time a name stands in the file is in its entry's local header (30 bytes before it).
    const qsizetype at = bytes.indexOf(QByteArray::fromStdString(name));
    if (at < 30)
        return false;
    const auto field = [&](qsizetype offset) {
        return static_cast<unsigned char>(bytes[offset]) | static_cast<unsigned char>(bytes[offset + 1]) << 8;
    };
    const qsizetype header = at - 30;
    const qsizetype data = at + field(header + 26) + field(header + 28);
    const qsizetype middle = data + 1000;
    if (middle >= bytes.size())
        return false;
    bytes[middle] = static_cast<char>(bytes[middle] ^ 0x5A);
    QFile file(Q(zip));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file system of a few hundred kilobytes at `folder`, taken away when it goes.
class SmallDisk
{
public:
    explicit SmallDisk(const std::string &folder) : folder_(folder)
    {
        QDir().mkpath(Q(folder));
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=600k") == 0;
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string folder_;
    bool mounted_ = false;
};

} // namespace

// An unpack that fails part way, whatever the reason, takes back all it wrote: the work folder holds
// what earlier documents left, their files as they were, also where the new archive has a file of the
// same name.
TEST(DisclosureText, FailedUnpackLeavesTheWorkFolderAsItWas)
{
    const std::string earlier = "<p>from an earlier document</p>";
    const std::string zeros(2 << 20, '\0'); // compresses to a few kilobytes
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries;
        const char *damaged; // an entry whose data is damaged after writing, or nullptr
        bool smallDisk;      // the archive and its folders on a file system of 600 KB
        const char *error;   // what the error holds
    };
    const Case cases[] = {
        {"damaged_entry_after_megabytes",
         {{"XBRL/earlier.htm", "<p>replaced</p>"},
          {"XBRL/PublicDoc/one.bin", Noise(2 << 20, 1)},
          {"XBRL/PublicDoc/two.bin", Noise(2 << 20, 2)},
          {"XBRL/PublicDoc/damaged.bin", Noise(512 << 10, 3)}},
         "XBRL/PublicDoc/damaged.bin",
         false,
         "XBRL/PublicDoc/damaged.bin: "},
        {"disk_full",
         {{"XBRL/earlier.htm", "<p>replaced</p>"}, {"XBRL/PublicDoc/a.htm", "<p>a</p>"}, {"big.bin", zeros}},
         nullptr,
         true,
         "big.bin: No space left on device"},
        {"entry_below_a_file",
         {{"XBRL/earlier.htm", "<p>replaced</p>"}, {"PublicDoc", "a file"}, {"PublicDoc/a.htm", "<p>a</p>"}},
         nullptr,
         false,
         "PublicDoc/a.htm: cannot create folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string out = dir / "output";
        std::optional<SmallDisk> disk;
        if (c.smallDisk) {
            disk.emplace(out);
            ASSERT_TRUE(disk->mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
        }
        ASSERT_TRUE(QDir().mkpath(Q(out + "/work/XBRL")));
        ASSERT_TRUE(WriteWhole(Q(out + "/work/XBRL/earlier.htm"), earlier));
        const std::string zip = out + "/S100FAIL.zip";
        ASSERT_TRUE(WriteZip(zip, c.entries));
        if (c.damaged) {
            ASSERT_TRUE(DamageEntry(zip, c.damaged));
        }

        QString error;
        EXPECT_TRUE(ExtractZipToText(Q(zip), &error).isEmpty());
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        const QStringList left = FilesUnder(Q(out + "/work"));
        EXPECT_EQ(left, QStringList{QStringLiteral("XBRL/earlier.htm")}) << left.join(u' ').toStdString();
        EXPECT_EQ(ReadAll(Q(out + "/work/XBRL/earlier.htm")), QByteArray::fromStdString(earlier));
        EXPECT_FALSE(QDir(Q(out + "/work/XBRL/PublicDoc")).exists());
        // Nothing else is left beside the archive: only it and the two folders.
        EXPECT_EQ(QDir(Q(out)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  (QStringList{QStringLiteral("S100FAIL.zip"), QStringLiteral("text"), QStringLiteral("work")}));
    }
}

// A move into the work folder that fails after others were done takes them back and puts back the files
// they replaced: the earlier document's file of the same name is there as it was, whether the failing
// move is refused by the system (a file over a folder) or by the disk (a rename that fails).
TEST(DisclosureText, AFailedMoveKeepsTheFilesItWouldHaveReplaced)
{
    static int renames = 0;
    const std::string earlier = "<p>from an earlier document</p>";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries;
        bool refuseSecondRename; // the second rename fails with EIO
        const char *error;
    };
    const Case cases[] = {
        {"file_over_a_folder",
         {{"XBRL/earlier.htm", "<p>replaced</p>"}, {"XBRL/Folder", "a file"}},
         false,
         "XBRL/Folder: Is a directory"},
        {"rename_fails",
         {{"XBRL/earlier.htm", "<p>replaced</p>"}, {"XBRL/PublicDoc/a.htm", "<p>a</p>"}},
         true,
         "XBRL/PublicDoc/a.htm: Input/output error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::string out = dir / "output";
        ASSERT_TRUE(QDir().mkpath(Q(out + "/work/XBRL/Folder")));
        ASSERT_TRUE(WriteWhole(Q(out + "/work/XBRL/Folder/inner.txt"), {}));
        ASSERT_TRUE(WriteWhole(Q(out + "/work/XBRL/earlier.htm"), earlier));
        const std::string zip = out + "/S100MOVE.zip";
        ASSERT_TRUE(WriteZip(zip, c.entries));

        renames = 0;
        if (c.refuseSecondRename) {
            SetBesideStepHook([](BesideStep step) { return step == BesideStep::Rename && ++renames == 2 ? EIO : 0; });
        }
        QString error;
        const QString text = ExtractZipToText(Q(zip), &error);
        SetBesideStepHook(nullptr);
        EXPECT_TRUE(text.isEmpty());
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << error.toStdString();
        EXPECT_EQ(FilesUnder(Q(out + "/work")),
                  (QStringList{QStringLiteral("XBRL/Folder/inner.txt"), QStringLiteral("XBRL/earlier.htm")}));
        EXPECT_EQ(ReadAll(Q(out + "/work/XBRL/earlier.htm")), QByteArray::fromStdString(earlier));
        EXPECT_FALSE(QDir(Q(out + "/work/XBRL/PublicDoc")).exists());
        EXPECT_EQ(QDir(Q(out)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  (QStringList{QStringLiteral("S100MOVE.zip"), QStringLiteral("text"), QStringLiteral("work")}));
    }
}

// A text that does not fit on the disk is a failed conversion, and the text of the same name that an
// earlier document left stays whole.
TEST(DisclosureText, TextThatDoesNotFitIsAnErrorAndKeepsTheEarlierText)
{
    testsupport::TempDir dir;
    const std::string out = dir / "output";
    SmallDisk disk(out);
    ASSERT_TRUE(disk.mounted()) << "mounting a tmpfs needs root: " << std::strerror(errno);
    const QString workRoot = Q(out + "/work/");
    const QString textRoot = Q(out + "/text/");
    ASSERT_TRUE(QDir().mkpath(workRoot) && QDir().mkpath(textRoot));
    QFile html(workRoot + QStringLiteral("a.htm"));
    ASSERT_TRUE(html.open(QIODevice::WriteOnly));
    html.write("<p>" + QByteArray(12 << 10, 'n') + "</p>");
    html.close();
    QFile earlier(textRoot + QStringLiteral("a.htm.txt"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier text");
    earlier.close();
    // Whatever room is left goes to a filler.
    QFile filler(Q(out + "/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {}
    filler.close();

    QString error;
    EXPECT_FALSE(ConvertHtmlFileToText(workRoot, textRoot, workRoot + QStringLiteral("a.htm"), &error));
    EXPECT_TRUE(error.contains(QLatin1String("No space left on device"))) << error.toStdString();
    EXPECT_EQ(ReadAll(textRoot + QStringLiteral("a.htm.txt")), QByteArray("earlier text"));
    EXPECT_EQ(QDir(textRoot).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.htm.txt")});
}

TEST(EdinetHelpers, SanitizeFileNameAndJsonQuote)
{
    EXPECT_EQ(SanitizeFileName(QStringLiteral("A B/C")), QStringLiteral("A_B_C"));
    EXPECT_EQ(SanitizeFileName(QStringLiteral("\\:*?\"<>|x／")), QStringLiteral("________x／"));

    struct Case {
        const char *name;
        QString text;
        QString want;
    };
    const Case cases[] = {
        {"empty", QString(), QStringLiteral("\"\"")},
        {"quote_backslash_crlf", QStringLiteral("\"\\\r\n"), QStringLiteral("\"\\\"\\\\\\r\\n\"")},
        {"tab", QStringLiteral("a\tb"), QStringLiteral("\"a\\tb\"")},
        {"others_unchanged", QStringLiteral("/日"), QStringLiteral("\"/日\"")},
        {"control_characters", QStringLiteral("a\x01\x0b\x1f"), QStringLiteral("\"a\\u0001\\u000B\\u001F\"")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonQuote(c.text), c.want);
    }

    // Whatever a document holds, the quoted text reads back as itself.
    QString every;
    for (char16_t u = 0; u < 0x80; ++u)
        every += QChar(u);
    every += QStringLiteral("日本\u2028");
    JsonDocument doc;
    ASSERT_TRUE(doc.Parse(QStringLiteral("{\"t\":") + JsonQuote(every) + u'}'));
    const JsonValue *t = JsonFindMember(doc.RootObject(), "t");
    ASSERT_TRUE(t && t->IsString());
    EXPECT_EQ(JsonMemberText(*t), every);
}

TEST(EdinetHelpers, DocumentIdsAndMaskedAddresses)
{
    EXPECT_TRUE(IsPlainDocId(QStringLiteral("S100ABCD")));
    for (const char *id : {"", "..", "../x", "a/b", "a\\b", "S100?x=1", "S1 00", "日本"})
        EXPECT_FALSE(IsPlainDocId(QString::fromUtf8(id))) << id;
    EXPECT_EQ(MaskSubscriptionKey(QStringLiteral("https://h/p?date=1&type=2&Subscription-Key=secret")),
              QStringLiteral("https://h/p?date=1&type=2&Subscription-Key=***"));
}

TEST(ReportSettings, ReadsAddressesProtectedKeyAndPromptFile)
{
    testsupport::TempDir dir;
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", dir / "keys");
    QString stored;
    QString error;
    ASSERT_TRUE(ProtectToBase64(QStringLiteral("edinet-key"), stored, &error)) << error.toStdString();

    const QString exeDir = Q(dir.path()) + u'/';
    QFile prompt(exeDir + QStringLiteral("prompt_edinet.txt"));
    ASSERT_TRUE(prompt.open(QIODevice::WriteOnly));
    prompt.write("\xEF\xBB\xBF要約してください\r\n");
    prompt.close();

    TIniFile ini(exeDir + QStringLiteral("config.ini"));
    ASSERT_TRUE(
        ini.WriteString(QStringLiteral("EDINET"), QStringLiteral("BaseUrl"), QStringLiteral("http://127.0.0.1:1/")));
    ASSERT_TRUE(ini.WriteString(QStringLiteral("EDINET"), QStringLiteral("SubscriptionKey"), stored));
    ASSERT_TRUE(
        ini.WriteString(QStringLiteral("EDINET"), QStringLiteral("PromptFile"), QStringLiteral("prompt_edinet.txt")));
    ASSERT_TRUE(ini.WriteString(QStringLiteral("EDINET"), QStringLiteral("MaxDownloadMB"), QStringLiteral("2048")));
    ASSERT_TRUE(ini.WriteString(QStringLiteral("EDINET"), QStringLiteral("MaxUnpackMB"), QStringLiteral("4096")));
    ASSERT_TRUE(ini.WriteString(QStringLiteral("EDINET"), QStringLiteral("MaxHtmlMB"), QStringLiteral("0")));
    LoadReportSettings(ini, exeDir);
    const AiServiceSettings services = ReadAiServiceSettings(ini);
    // A user may need more room for a large filing; a value below 1 keeps the default.
    EXPECT_EQ(services.EdinetMaxDownloadBytes, qint64(2048) << 20);
    EXPECT_EQ(services.EdinetZipLimits.extractBytes, qint64(4096) << 20);
    EXPECT_EQ(services.EdinetZipLimits.htmlBytes, qint64(kDefaultEdinetMaxHtmlMB) << 20);
    EXPECT_EQ(services.EdinetBaseUrl, QStringLiteral("http://127.0.0.1:1"));
    EXPECT_EQ(services.EdinetDownloadBaseUrl, services.EdinetBaseUrl);
    EXPECT_EQ(g_EdinetSubscriptionKey, QStringLiteral("edinet-key"));
    EXPECT_EQ(g_EdinetPrompt, QStringLiteral("要約してください\r\n"));
    EXPECT_EQ(services.OpenAIBaseUrl, DefaultOpenAIBaseUrl());

    // A key stored in the clear is not taken; missing settings fall back to the real services.
    TIniFile plain(exeDir + QStringLiteral("plain.ini"));
    ASSERT_TRUE(
        plain.WriteString(QStringLiteral("EDINET"), QStringLiteral("SubscriptionKey"), QStringLiteral("clear")));
    LoadReportSettings(plain, exeDir);
    const AiServiceSettings defaults = ReadAiServiceSettings(plain);
    EXPECT_TRUE(g_EdinetSubscriptionKey.isEmpty());
    EXPECT_TRUE(g_EdinetPrompt.isEmpty());
    EXPECT_EQ(defaults.EdinetBaseUrl, DefaultEdinetBaseUrl());
    EXPECT_EQ(defaults.EdinetDownloadBaseUrl, DefaultEdinetBaseUrl());
    EXPECT_EQ(defaults.EdinetMaxDownloadBytes, qint64(kDefaultEdinetMaxDownloadMB) << 20);
    EXPECT_EQ(defaults.EdinetZipLimits.extractBytes, qint64(kDefaultEdinetMaxUnpackMB) << 20);
}
