// The program's own archive: packed behind the built executable with this build's password, read back
// through the engine, and opened by the running program.
#include "archive/data_archive.h"
#include "quorvel_build/archive_password.h"
#include "tests/archive/archive_test_util.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<char> StoredFile(TArchiveFileSystem &arc, const std::u16string &path)
{
    TMemoryStream stream;
    arc.ExportToStream(path, stream);
    return {stream.Data().begin(), stream.Data().end()};
}

// Every line the program logged into its log folder.
std::string ProgramLog(const testsupport::TempDir &dir)
{
    std::string all;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(dir / "log", ignored)) {
        const std::vector<char> bytes = ReadWholeFile(entry.path().string());
        all.append(bytes.begin(), bytes.end());
    }
    return all;
}

// The program copied into a fresh folder with the given config.ini, run until its log shows `text`;
// `whileRunning` then runs before the program is stopped.
bool RunProgramUntilLogged(const std::string &config, const std::string &text, std::string &log,
                           const std::function<void()> &whileRunning = {})
{
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string exe = dir / "quorvel";
    fs::copy_file(QUORVEL_EXE, exe);
    WriteWholeFile(dir / "config.ini", std::vector<char>(config.begin(), config.end()));
    testsupport::Subprocess program;
    std::string error;
    if (!program.Start({exe}, dir / "output.txt", &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    const bool seen = testsupport::WaitUntil([&] { return ProgramLog(dir).find(text) != std::string::npos; },
                                             testsupport::kPatience, 50ms);
    if (seen && whileRunning)
        whileRunning();
    program.Stop();
    log = ProgramLog(dir);
    return seen;
}

const std::u16string kBuildPassword = DataArchivePasswordText(kBuildArchivePasswordValue);

} // namespace

TEST(DataArchive, BuiltExecutableCarriesThePages)
{
    auto arc = OpenDataArchive(Utf8ToUtf16(QUORVEL_EXE), kBuildPassword);
    EXPECT_TRUE(arc->ReadOnly());
    EXPECT_TRUE(arc->InMemory());
    EXPECT_TRUE(arc->GetEncrypted());
    for (const char *name : {"LoadEnd.js", "index.html", "404.html"}) {
        SCOPED_TRACE(name);
        const std::u16string path = u"\\" + Utf8ToUtf16(name);
        ASSERT_TRUE(arc->FileExists(path));
        EXPECT_EQ(StoredFile(*arc, path), ReadWholeFile(std::string(QUORVEL_WWW_DIR) + "/" + name));
    }
    EXPECT_EQ(DataArchivePasswordText(-42), u"-42");
    const std::string refused = MessageOf([] { OpenDataArchive(Utf8ToUtf16(QUORVEL_EXE), u"12345"); });
    EXPECT_NE(refused.find("invalid password specified"), std::string::npos) << refused;
}

TEST(DataArchiveProgram, RunningProgramOpensItsArchive)
{
    std::string log;
    // Once the archive is open the local server listens on 127.0.0.1:8080; a request without the run's
    // token (which never leaves the program) is refused.
    std::optional<int> status;
    std::string body;
    EXPECT_TRUE(RunProgramUntilLogged("[Browser]\r\nSaveLog=1\r\nChromePath=/nonexistent/chromium\r\n",
                                      "Data archive opened: ", log,
                                      [&] {
                                          testsupport::WaitUntil(
                                              [&] {
                                                  httplib::Client client("127.0.0.1", 8080);
                                                  auto res = client.Get("/LoadEnd.js");
                                                  if (res) {
                                                      status = res->status;
                                                      body = res->body;
                                                  }
                                                  return res != nullptr;
                                              },
                                              testsupport::kPatience, 50ms);
                                      }))
        << log;
    EXPECT_EQ(log.find("EdgeBrowser1CreateWebViewCompleted Error"), std::string::npos) << log;
    EXPECT_EQ(log.find("ActivateLocalHttpServer Error"), std::string::npos) << log;
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, "Forbidden");

    // The setting takes the built-in password's place; a wrong one is reported, never shown.
    EXPECT_TRUE(RunProgramUntilLogged(
        "[Browser]\r\nSaveLog=1\r\nChromePath=/nonexistent/chromium\r\n[Archive]\r\nPassword=not-the-one\r\n",
        "EdgeBrowser1CreateWebViewCompleted Error: ", log))
        << log;
    EXPECT_NE(log.find("invalid password specified"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-the-one"), std::string::npos);
    EXPECT_EQ(log.find("Data archive opened: "), std::string::npos);
}
