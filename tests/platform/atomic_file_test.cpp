// Files replaced whole: the old content until the new one is complete, never a part of either, also
// when the disk fills up on the way.
#include "platform/atomic_file.h"
#include "tests/support/subprocess.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>

using testsupport::TempDir;

namespace {

QByteArray ReadAll(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Files in `folder` other than `name`: temporary files left behind.
QStringList Others(const std::string &folder, const QString &name)
{
    QStringList names = QDir(QString::fromStdString(folder)).entryList(QDir::Files | QDir::Hidden);
    names.removeAll(name);
    return names;
}

} // namespace

TEST(AtomicFileWriter, TheTargetChangesOnlyWhenTheNewFileIsWhole)
{
    enum class End { Commit, Drop, FullDisk };
    struct Case {
        const char *name;
        End end;
        bool exists;
        QByteArray want; // the target afterwards
        const char *error;
    };
    const QByteArray old("old content\n");
    const QByteArray part(64 * 1024, 'n');
    const Case cases[] = {
        {"replaced", End::Commit, true, part + part + part, ""},
        {"created", End::Commit, false, part + part + part, ""},
        {"dropped_before_commit", End::Drop, true, old, ""},
        {"full_disk", End::FullDisk, true, old, "No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string folder = dir.path();
        const bool small = c.end == End::FullDisk;
        if (small) {
            folder = dir / "small";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=100k"), 0)
                << "mounting a tmpfs needs root: " << std::strerror(errno);
        }
        const std::string target = folder + "/out.txt";
        if (c.exists) {
            QFile file(QString::fromStdString(target));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(old);
        }
        QString error;
        bool ok = true;
        {
            AtomicFileWriter writer;
            ASSERT_TRUE(writer.Open(QString::fromStdString(target), &error)) << error.toStdString();
            for (int i = 0; i < 3 && ok; ++i) {
                ok = writer.Write(part, &error);
                // Until the commit, whoever reads the target sees the old file (or none).
                EXPECT_EQ(ReadAll(target), c.exists ? old : QByteArray("<missing>"));
            }
            if (ok && c.end == End::Commit)
                ok = writer.Commit(&error);
        }
        EXPECT_EQ(ok, c.end != End::FullDisk);
        EXPECT_EQ(error, QString::fromUtf8(c.error));
        EXPECT_EQ(ReadAll(target), c.want);
        EXPECT_EQ(Others(folder, "out.txt"), QStringList());
        if (small)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
}

// A folder whose flush fails after the rename holds the new file, but a crash may still take it back:
// the write fails, with the same words as the archive engine and the tools use for it, whether the
// commit flushes the folder itself or its caller does, once for several files.
TEST(AtomicFileWriter, AFolderTheDiskDidNotConfirmIsAFileNotWritten)
{
    static bool renamed = false;
    enum class Flush { ByCommit, ByCaller };
    const struct {
        const char *name;
        Flush flush;
    } cases[] = {{"flushed_by_the_commit", Flush::ByCommit}, {"flushed_by_the_caller", Flush::ByCaller}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const QString target = QString::fromStdString(dir / "out.txt");
        renamed = false;
        SetBesideStepHook([](BesideStep step) {
            renamed = renamed || step == BesideStep::Rename;
            return step == BesideStep::Sync && renamed ? EIO : 0;
        });
        QString error;
        bool ok = false;
        if (c.flush == Flush::ByCommit) {
            ok = ReplaceFileAtomically(target, QByteArray("new\n"), &error);
        } else {
            AtomicFileWriter writer;
            ok = writer.Open(target, &error) && writer.Write(QByteArray("new\n"), &error) &&
                writer.Commit(&error, false) && FlushFolderOf(target, &error);
        }
        SetBesideStepHook(nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QStringLiteral("put in place, but the disk did not confirm it: Input/output error"));
        EXPECT_EQ(ReadAll(dir / "out.txt"), QByteArray("new\n"));
        EXPECT_EQ(Others(dir.path(), "out.txt"), QStringList());
    }
}

TEST(AtomicFileWriter, OpenInAMissingFolderSaysWhy)
{
    TempDir dir;
    AtomicFileWriter writer;
    QString error;
    EXPECT_FALSE(writer.Open(QString::fromStdString(dir / "missing/out.txt"), &error));
    EXPECT_EQ(error, QStringLiteral("No such file or directory"));
    EXPECT_FALSE(writer.Write(QByteArray("x"), &error));
    EXPECT_FALSE(writer.Commit(&error));
}
