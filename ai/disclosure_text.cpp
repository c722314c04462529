#include "ai/disclosure_text.h"
#include "platform/ui_thread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <zip.h>

#include <memory>
#include <utility>

namespace {

struct ZipCloser {
    void operator()(zip_t *z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t *f) const { zip_fclose(f); }
};

QString ZipError(zip_t *z) { return QString::fromUtf8(zip_strerror(z)); }

QString LimitText(qint64 bytes)
{
    return bytes % (qint64(1) << 20) == 0 ? QString::number(bytes >> 20) + QStringLiteral(" MB")
                                          : QString::number(bytes) + QStringLiteral(" bytes");
}

// Writes one entry, at most `budget` bytes of it; the bytes written are taken off the budget. An entry
// past the budget is removed and sets `overLimit`.
bool ExtractEntry(zip_t *z, zip_uint64_t index, const QString &target, qint64 &budget, bool &overLimit, QString *error)
{
    if (!EnsureParentDirectory(target, error))
        return false;
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(z, index, 0));
    if (!entry) {
        *error = target + QStringLiteral(": ") + ZipError(z);
        return false;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = target + QStringLiteral(": ") + out.errorString();
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), static_cast<zip_uint64_t>(buffer.size()));
        if (n < 0) {
            *error = target + QStringLiteral(": ") + QString::fromUtf8(zip_file_strerror(entry.get()));
            return false;
        }
        if (n == 0)
            break;
        if (n > budget) {
            out.remove();
            overLimit = true;
            return false;
        }
        budget -= n;
        if (out.write(buffer.constData(), n) != n) {
            *error = target + QStringLiteral(": ") + out.errorString();
            return false;
        }
    }
    return true;
}

// Takes back what a refused archive unpacked: its files, then the folders that are left empty by that,
// up to (not including) the work root.
void RemoveUnpacked(const QStringList &written, const QString &workRoot)
{
    const QString root = QDir::cleanPath(workRoot) + u'/';
    for (const QString &file : written) {
        QFile::remove(file);
        QString folder = QDir::cleanPath(QFileInfo(file).absolutePath());
        while (folder.startsWith(root) && QDir().rmdir(folder))
            folder = QDir::cleanPath(QFileInfo(folder).absolutePath());
    }
}

void Walk(const QString &folder, const QString &suffix, QStringList &out)
{
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                                   QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir())
            Walk(entry.filePath(), suffix, out);
        else if (entry.fileName().endsWith(suffix, Qt::CaseInsensitive) && entry.fileName().size() >= suffix.size())
            out.append(entry.absoluteFilePath());
    }
}

// The UTF-16 decoder lets unpaired surrogates through, and a regular expression matches nothing at all in
// such a text (HtmlToText would keep every tag): each becomes U+FFFD, as UTF-8 decoding does.
QString WellFormed(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            text[i] = QChar::ReplacementCharacter;
    }
    return text;
}

} // namespace

QString DecodeTextBytes(const QByteArray &bytes)
{
    if (bytes.size() >= 3 && bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    if (bytes.size() >= 2 && bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decode(QStringDecoder::Utf16LE, QStringDecoder::Flag::Stateless);
        return WellFormed(decode(bytes.mid(2)));
    }
    if (bytes.size() >= 2 && bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decode(QStringDecoder::Utf16BE, QStringDecoder::Flag::Stateless);
        return WellFormed(decode(bytes.mid(2)));
    }
    return QString::fromUtf8(bytes);
}

bool EnsureParentDirectory(const QString &filePath, QString *error)
{
    const qsizetype slash = filePath.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0)
        return true;
    const QString folder = filePath.left(slash);
    if (QFileInfo(folder).isDir() || QDir().mkpath(folder))
        return true;
    if (error)
        *error = QStringLiteral("cannot create folder ") + folder;
    return false;
}

bool ConvertHtmlFileToText(const QString &workRoot, const QString &textRoot, const QString &htmlPath, QString *error,
                           qint64 maxBytes)
{
    AssertUiThread("ConvertHtmlFileToText");
    QFile in(htmlPath);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = htmlPath + QStringLiteral(": ") + in.errorString();
        return false;
    }
    QByteArray html = in.read(maxBytes + 1);
    if (html.size() > maxBytes) {
        *error = QStringLiteral("HTML file larger than ") + LimitText(maxBytes) + QStringLiteral(": ") + htmlPath;
        return false;
    }
    in.close();
    QString decoded = DecodeTextBytes(html);
    html = QByteArray(); // the document is held once at a time: as bytes, then as text
    const QString text = HtmlToText(std::move(decoded));

    const QString full = QFileInfo(htmlPath).absoluteFilePath();
    const QString relative =
        full.startsWith(workRoot, Qt::CaseInsensitive) ? full.mid(workRoot.size()) : QFileInfo(full).fileName();
    const QString out = textRoot + relative + QStringLiteral(".txt");
    if (!EnsureParentDirectory(out, error))
        return false;
    QFile file(out);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        *error = out + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

QString SafeRelativeEntryPath(const QString &entryName)
{
    QString name = entryName;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QChar(0)))
        return {};
    for (const QString &part : name.split(QLatin1Char('/'))) {
        if (part == QLatin1String(".."))
            return {};
    }
    return name;
}

QString ExtractZipToText(const QString &zipPath, QString *error, const ZipTextLimits &limits)
{
    AssertUiThread("ExtractZipToText");
    const QString base = QFileInfo(zipPath).absolutePath() + QLatin1Char('/');
    const QString workDir = base + QStringLiteral("work");
    const QString textDir = base + QStringLiteral("text");
    for (const QString &dir : {workDir, textDir}) {
        if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) {
            *error = QStringLiteral("cannot create folder ") + dir;
            return {};
        }
    }

    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(QFile::encodeName(zipPath).constData(), ZIP_RDONLY, &code));
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, code);
        *error = zipPath + QStringLiteral(": ") + QString::fromUtf8(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return {};
    }
    const QString workRoot = QFileInfo(workDir).absoluteFilePath() + QLatin1Char('/');
    const QString textRoot = QFileInfo(textDir).absoluteFilePath() + QLatin1Char('/');
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count > limits.entries) {
        *error = zipPath + QStringLiteral(": more than %1 entries").arg(limits.entries);
        return {};
    }
    qint64 budget = limits.extractBytes;
    QStringList written; // taken back when the archive is refused part way
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char *raw = zip_get_name(z.get(), index, ZIP_FL_ENC_RAW);
        if (!raw) {
            *error = zipPath + QStringLiteral(": ") + ZipError(z.get());
            return {};
        }
        const QString name = QString::fromUtf8(raw);
        if (!name.isEmpty() && (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))))
            continue; // a folder entry
        const QString relative = SafeRelativeEntryPath(name);
        if (relative.isEmpty()) {
            *error = QStringLiteral("archive entry outside the work folder refused: ") + name;
            RemoveUnpacked(written, workRoot);
            return {};
        }
        written.append(workRoot + relative);
        bool overLimit = false;
        if (!ExtractEntry(z.get(), index, workRoot + relative, budget, overLimit, error)) {
            if (overLimit) {
                *error = zipPath + QStringLiteral(": unpacks to more than ") + LimitText(limits.extractBytes) +
                    QStringLiteral(" (at ") + name + u')';
                RemoveUnpacked(written, workRoot);
            }
            return {};
        }
    }
    z.reset();

    for (const char *suffix : {".htm", ".html"}) {
        for (const QString &file : ListFilesDepthFirst(workRoot, QString::fromLatin1(suffix))) {
            if (!ConvertHtmlFileToText(workRoot, textRoot, file, error, limits.htmlBytes))
                return {};
        }
    }
    return textDir;
}

QStringList ListFilesDepthFirst(const QString &root, const QString &suffix)
{
    QStringList out;
    Walk(root, suffix, out);
    return out;
}
