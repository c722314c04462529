#include "ai/disclosure_text.h"
#include "beside/beside_file.h"
#include "platform/atomic_file.h"
#include "platform/fd_write.h"
#include "platform/ui_thread.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

QString ErrnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

QString LimitText(qint64 bytes)
{
    return bytes % (qint64(1) << 20) == 0 ? QString::number(bytes >> 20) + QStringLiteral(" MB")
                                          : QString::number(bytes) + QStringLiteral(" bytes");
}

// Writes one entry to `target`, at most `budget` bytes of it; the bytes written are taken off the
// budget. An entry past the budget sets `overLimit`. Errors begin with `label`, which names the entry.
bool ExtractEntry(zip_t *z, zip_uint64_t index, const QString &target, const QString &label, qint64 &budget,
                  bool &overLimit, QString *error)
{
    if (!EnsureParentDirectory(target, error)) {
        *error = label + QStringLiteral(": ") + *error;
        return false;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(z, index, 0));
    if (!entry) {
        *error = label + QStringLiteral(": ") + ZipError(z);
        return false;
    }
    UniqueFd out(::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) {
        *error = label + QStringLiteral(": ") + ErrnoText(errno);
        return false;
    }
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buffer.data(), static_cast<zip_uint64_t>(buffer.size()));
        if (n < 0) {
            *error = label + QStringLiteral(": ") + QString::fromUtf8(zip_file_strerror(entry.get()));
            return false;
        }
        if (n == 0)
            break;
        if (n > budget) {
            overLimit = true;
            return false;
        }
        budget -= n;
        if (!WriteAllToFd(out.get(), buffer.constData(), static_cast<size_t>(n))) {
            *error = label + QStringLiteral(": ") + ErrnoText(errno);
            return false;
        }
    }
    // Flushed before it is moved over a file of its name: a crash after the move finds it whole. A full
    // disk may show only here, or as the file is closed.
    if (const int err = SyncFile(out.get()); err != 0) {
        *error = label + QStringLiteral(": ") + ErrnoText(err);
        return false;
    }
    if (out.Close() != 0) {
        *error = label + QStringLiteral(": ") + ErrnoText(errno);
        return false;
    }
    return true;
}

// A file an unpack moved into the work folder, and where the file it replaced is kept until the unpack
// is done (empty when there was none).
struct MovedFile {
    QString target;
    QString kept;
};

// Removes the folders above `file` that are empty, up to (not including) the work root.
void RemoveEmptyFoldersAbove(const QString &file, const QString &workRoot)
{
    const QString root = QDir::cleanPath(workRoot) + u'/';
    QString folder = QDir::cleanPath(QFileInfo(file).absolutePath());
    while (folder.startsWith(root) && QDir().rmdir(folder))
        folder = QDir::cleanPath(QFileInfo(folder).absolutePath());
}

// Takes back what an unpack moved into the work folder, last move first: each file it replaced goes
// back in its place, a new one is removed with the folders that are left empty by that.
void TakeBackMoves(const QList<MovedFile> &moved, const QString &workRoot)
{
    for (auto file = moved.crbegin(); file != moved.crend(); ++file) {
        if (!file->kept.isEmpty()) {
            MoveOver(QFile::encodeName(file->kept).toStdString(), QFile::encodeName(file->target).toStdString());
            continue;
        }
        QFile::remove(file->target);
        RemoveEmptyFoldersAbove(file->target, workRoot);
    }
}

// Moves the files unpacked under `stageRoot` (paths relative to it, in archive order) to the same paths
// under `workRoot`, each replacing a file of its name, which is kept under `keptRoot` meanwhile (a second
// name of it, made before the move). When one cannot be moved, those moved before it are taken back and
// the replaced files put back, so the work folder is as it was, and `error` names the failure. Once all
// are in, their folders are flushed: one the disk does not confirm fails the unpack as a file not written
// (its files stay in place).
bool MoveUnpacked(const QString &stageRoot, const QString &keptRoot, const QString &workRoot,
                  const QStringList &unpacked, QString *error)
{
    QList<MovedFile> moved;
    QSet<QString> seen;
    QSet<QString> folders;
    for (const QString &relative : unpacked) {
        const QString target = workRoot + relative;
        if (seen.contains(target))
            continue; // a name the archive holds twice: its last entry stood in the stage
        seen.insert(target);
        MovedFile move{target, {}};
        bool ok = EnsureParentDirectory(target, error);
        struct stat st {};
        const QByteArray targetName = QFile::encodeName(target);
        if (ok && ::lstat(targetName.constData(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            move.kept = keptRoot + relative;
            ok = EnsureParentDirectory(move.kept, error);
            if (ok && ::link(targetName.constData(), QFile::encodeName(move.kept).constData()) != 0) {
                *error = target + QStringLiteral(": ") + ErrnoText(errno);
                ok = false;
            }
        }
        if (ok) {
            if (const int err =
                    MoveOver(QFile::encodeName(stageRoot + relative).toStdString(), targetName.toStdString());
                err != 0) {
                *error = target + QStringLiteral(": ") + ErrnoText(err);
                ok = false;
            }
        }
        if (!ok) {
            TakeBackMoves(moved, workRoot);
            RemoveEmptyFoldersAbove(target, workRoot); // made for the file that was not moved
            return false;
        }
        moved.append(move);
        folders.insert(QFileInfo(target).absolutePath());
    }
    for (const QString &folder : folders) {
        if (const int err = SyncFolder(QFile::encodeName(folder).toStdString()); err != 0) {
            *error = folder + QStringLiteral(": the unpacked files were ") + NotConfirmed(err);
            return false;
        }
    }
    return true;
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
    // Written beside and renamed over the text of an earlier document: a full disk leaves that text
    // whole and is reported, instead of a cut text taken for a converted one.
    QString reason;
    if (!ReplaceFileAtomically(out, text.toUtf8(), &reason)) {
        *error = out + QStringLiteral(": ") + reason;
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

QString ExtractZipToText(const QString &zipPath, QString *error, const ZipTextLimits &limits, QStringList *archiveTexts)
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
    // The entries are unpacked beside the work folder first and moved in once all of them are whole:
    // an unpack that fails on the way (a damaged entry, a full disk, a refused name or size) leaves the
    // work folder as it was, and the stage goes with everything in it.
    QTemporaryDir stage(base + kUnpackStagePrefix + QStringLiteral("XXXXXX"));
    if (!stage.isValid()) {
        *error = QStringLiteral("cannot create a folder in ") + base + QStringLiteral(": ") + stage.errorString();
        return {};
    }
    // The entries go under new/, the files they replace are kept under old/ until all are in.
    const QString stageRoot = stage.path() + QStringLiteral("/new/");
    const QString keptRoot = stage.path() + QStringLiteral("/old/");
    qint64 budget = limits.extractBytes;
    QStringList unpacked; // paths relative to both roots, in archive order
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
            return {};
        }
        bool overLimit = false;
        if (!ExtractEntry(z.get(), index, stageRoot + relative, zipPath + QStringLiteral(": ") + name, budget,
                          overLimit, error)) {
            if (overLimit) {
                *error = zipPath + QStringLiteral(": unpacks to more than ") + LimitText(limits.extractBytes) +
                    QStringLiteral(" (at ") + name + u')';
            }
            return {};
        }
        unpacked.append(relative);
    }
    z.reset();
    if (!MoveUnpacked(stageRoot, keptRoot, workRoot, unpacked, error))
        return {};

    for (const char *suffix : {".htm", ".html"}) {
        for (const QString &file : ListFilesDepthFirst(workRoot, QString::fromLatin1(suffix))) {
            if (!ConvertHtmlFileToText(workRoot, textRoot, file, error, limits.htmlBytes))
                return {};
        }
    }
    if (archiveTexts) {
        archiveTexts->clear();
        for (const QString &relative : unpacked) {
            if (relative.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive) ||
                relative.endsWith(QLatin1String(".html"), Qt::CaseInsensitive))
                archiveTexts->append(QDir::cleanPath(textRoot + relative + QStringLiteral(".txt")));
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
