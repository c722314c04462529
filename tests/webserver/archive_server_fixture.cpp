/*
 * Builds a temporary archive file from a map of names and contents, opens it again and answers
 * HTTP requests from it. The constructor writes through an archive object of its own, which is
 * destroyed before the file is opened for serving. Start hands each request to
 * IdHTTPServer1CommandGet with a state that by default points at the fixture's archive and lock,
 * so the server has to stop before the archive goes; the destructor keeps to that order. Reopen
 * gives a test further instances of the same file.
 */
#include "tests/webserver/archive_server_fixture.h"

#include "archive/host/host_codepage.h"
#include "archive/pages/page_file_manager.h"
#include "archive/streams/arc_file_stream.h"
#include "tests/support/patience.h"
#include "tests/support/subprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

// The program builds its archive password as the decimal text of a number.
const std::u16string kArchivePassword = u"-6148914691236517206";

void StoreFile(TArchiveFileSystem &arc, const std::string &name, const std::string &content)
{
    const std::u16string path = Utf8ToUtf16(name);
    const size_t cut = path.find_last_of(u'\\');
    // Names start with a backslash. \index.html has its last one at 0 and needs no folder;
    // \css\site.css has it at 4, so \css is made first.
    if (cut > 0) {
        ASSERT_TRUE(arc.ForceDirectories(path.substr(0, cut))) << name;
    }
    TArcFileStream stream(&arc, path, kArcModeCreate, {}, {}, {}, arcNone);
    // The stream alone creates the file, so empty content still leaves an entry.
    if (!content.empty())
        stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
}

} // namespace

std::string PatternBytes(size_t size, uint32_t seed)
{
    // The standard fixes the output of mt19937, so a seed gives the same bytes everywhere.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

ArchiveServerFixture::ArchiveServerFixture(const std::map<std::string, std::string> &entries)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-web-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place.
    if (::mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    folder_ = pattern;
    testsupport::NoteTemporaryFolder(folder_);
    const std::u16string file = Utf8ToUtf16(folder_ + "/data.arc");
    {
        TArchiveFileSystem arc(file, kArcModeCreate, false, kArchivePassword, {}, {}, arcNone, 4096, 8, -1);
        for (const auto &[name, content] : entries) {
            if (!name.empty() && name.back() == '\\')
                EXPECT_TRUE(arc.ForceDirectories(Utf8ToUtf16(name.substr(0, name.size() - 1)))) << name;
            else
                StoreFile(arc, name, content);
        }
    }
    archive_ = std::make_unique<TArchiveFileSystem>(file, 0, true, kArchivePassword, std::u16string{}, std::u16string{},
                                                    arcNone, 4096, 8, -1);
}

std::unique_ptr<TArchiveFileSystem> ArchiveServerFixture::Reopen(uint16_t Mode) const
{
    return std::make_unique<TArchiveFileSystem>(Utf8ToUtf16(ArchivePath()), Mode, true, kArchivePassword,
                                                std::u16string{}, std::u16string{}, arcNone, 4096, 8, -1);
}

ArchiveServerFixture::~ArchiveServerFixture()
{
    server_.Deactivate();
    archive_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

ArchiveServeState ArchiveServerFixture::DefaultState()
{
    return ArchiveServeState{kToken, &archiveLock_, archive_.get()};
}

bool ArchiveServerFixture::Start(ArchiveServeState state)
{
    server_.Deactivate();
    server_.SetPort(0);
    // The state is captured by value, as the callback outlives this call.
    server_.OnCommandGet = [state](const HttpRequestInfo &request, HttpResponseInfo &answer) {
        IdHTTPServer1CommandGet(state, request, answer);
    };
    return server_.Activate();
}

httplib::Client ArchiveServerFixture::Client() const
{
    httplib::Client client("127.0.0.1", Port());
    client.set_connection_timeout(testsupport::kPatience);
    client.set_read_timeout(testsupport::kPatience);
    return client;
}
