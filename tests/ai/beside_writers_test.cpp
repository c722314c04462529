// The writers that replace a file the user has (a text file of a step, the summary's files, the web app's
// files, a downloaded document) write beside it and swap it in whole: a disk that fails at any change
// leaves the old file as it was and nothing beside it, and a write that succeeds keeps the old file's mode.
#include "ai/edinet.h"
#include "ai/http_client.h"
#include "ai/webapp_files.h"
#include "beside/beside_file.h"
#include "platform/text_helpers.h"
#include "tests/ai/ai_test_util.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <functional>
#include <sys/stat.h>

namespace {

// Fails the `failAt`-th change of the disk of the kind `failStep` with `error` (0: none fails).
BesideStep g_failStep = BesideStep::Sync;
int g_failAt = 0;
int g_error = 0;
int g_seen = 0;

int FailOneStep(BesideStep step)
{
    if (step != g_failStep || g_failAt == 0)
        return 0;
    return ++g_seen == g_failAt ? g_error : 0;
}

QStringList FilesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

unsigned ModeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(BesideWriters, FaultLeavesTheOldFileAndSuccessKeepsItsMode)
{
    aitest::RecordingService service;
    service.Script("/doc.zip", {200, "the whole new document", "application/zip"});
    ASSERT_TRUE(service.Start());

    struct Writer {
        const char *name;
        // Writes the new content to `path`; true when the writer says it succeeded.
        std::function<bool(const QString &path)> write;
        QByteArray written;
    };
    const Writer writers[] = {
        {"WriteTextFileUtf8", [](const QString &p) { return WriteTextFileUtf8(p, QStringLiteral("new")); },
         "\xEF\xBB\xBFnew"},
        {"WriteWholeFile",
         [](const QString &p) {
             QString error;
             return WriteWholeFile(p, "new", &error);
         },
         "new"},
        {"TextLinesFile::Save",
         [](const QString &p) {
             TextLinesFile file;
             file.lines = {QStringLiteral("new")};
             QString error;
             return file.Save(p, &error);
         },
         "new\r\n"},
        {"WriteUtf8BomFile",
         [](const QString &p) {
             try {
                 WriteUtf8BomFile(p, QStringLiteral("new"));
                 return true;
             } catch (const std::exception &) {
                 return false;
             }
         },
         "\xEF\xBB\xBFnew"},
        {"HttpPerform into a body file",
         [&service](const QString &p) {
             HttpRequest request;
             request.url = QString::fromStdString(service.url() + "/doc.zip");
             request.bodyFile = p;
             HttpResponse response;
             QString error;
             return HttpPerform(request, response, &error);
         },
         "the whole new document"},
    };
    struct Fault {
        const char *name;
        BesideStep step;
        int error;
    };
    const Fault faults[] = {
        {"cannot_create", BesideStep::Create, EACCES},
        {"disk_full_at_flush", BesideStep::Sync, ENOSPC},
        {"rename_fails", BesideStep::Rename, EIO},
    };
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    SetBesideStepHook(FailOneStep);
    int n = 0;
    for (const Writer &w : writers) {
        SCOPED_TRACE(w.name);
        for (const Fault &f : faults) {
            SCOPED_TRACE(f.name);
            const QString folder = tmp.path() + "/" + QString::number(++n);
            ASSERT_TRUE(QDir().mkpath(folder));
            const QString target = folder + "/file";
            {
                QFile old(target);
                ASSERT_TRUE(old.open(QIODevice::WriteOnly) && old.write("the user's old file") > 0);
            }
            ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
            g_failStep = f.step;
            g_error = f.error;
            g_seen = 0;
            g_failAt = 1;
            EXPECT_FALSE(w.write(target));
            g_failAt = 0;
            EXPECT_EQ(aitest::ReadAll(target), "the user's old file");
            EXPECT_EQ(FilesIn(folder), QStringList{"file"});

            // Without a fault the file is replaced whole and keeps its mode.
            EXPECT_TRUE(w.write(target));
            EXPECT_EQ(aitest::ReadAll(target), w.written);
            EXPECT_EQ(ModeOf(target), 0640u);
            EXPECT_EQ(FilesIn(folder), QStringList{"file"});
        }
    }
    SetBesideStepHook(nullptr);
}
