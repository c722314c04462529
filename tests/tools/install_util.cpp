/*
 * Runs the build's install step and then inspects the result through external tools such as
 * readelf, gzip and arccat, turning their output into plain values a test can compare. Helpers
 * that expect a tool to succeed record a failed expectation and still return, so the calling test
 * goes on. For the demo job, a DemoBrowser must exist first, because its constructor writes the
 * wrapper script whose path WriteDemoJob then puts into config.ini.
 */
#include "tests/tools/install_util.h"

#include "tests/support/chromium.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using toolstest::ReadText;
using toolstest::RunTool;
using toolstest::WriteText;

namespace installtest {

std::string Which(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        // An empty PATH element (as in "/usr/bin::/bin") is skipped; otherwise the candidate would
        // be "/" + program, in the root folder.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

toolstest::ToolResult Install(const std::string &prefix, bool strip)
{
    std::vector<std::string> argv = {QUORVEL_CMAKE, "--install", kBuildDir, "--prefix", prefix};
    if (strip)
        argv.emplace_back("--strip");
    return RunTool(argv);
}

std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields an empty range instead of
    // an exception.
    for (const auto &entry : fs::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

unsigned ModeOf(const std::string &path)
{
    struct stat st {};
    // A failed stat gives 0, which matches no mode the tests expect, so a missing file shows up as
    // a wrong mode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool HasSection(const std::string &path, const std::string &name)
{
    const auto sections = RunTool({Which("readelf"), "--section-headers", "--wide", path});
    EXPECT_EQ(sections.status, 0) << sections.err;
    // The blanks on both sides make the whole name match: ".symtab" is not found in
    // ".symtab_shndx".
    return sections.out.find(" " + name + " ") != std::string::npos;
}

bool HasSymbols(const std::string &path) { return HasSection(path, ".symtab"); }

std::string Gunzipped(const std::string &path)
{
    const auto text = RunTool({Which("gzip"), "--decompress", "--stdout", path});
    EXPECT_EQ(text.status, 0) << path << ": " << text.err;
    return text.status == 0 ? text.out : std::string();
}

std::string BuiltInPage(const std::string &exe, const std::string &name)
{
    const auto page = RunTool({ARCCAT_EXE, exe, name, "--password", "file:" + kBuildDir + "/archive_password"});
    return page.status == 0 ? page.out : "arccat " + std::to_string(page.status) + ": " + page.err;
}

std::string DayLogOf(const std::string &folder)
{
    std::string all;
    for (const std::string &name : Entries(folder + "/log"))
        all += ReadText(folder + "/log/" + name);
    return all;
}

DemoBrowser::DemoBrowser(const std::string &folder) : wrapper_(folder + "/run chromium"), profile_(folder + "/profile")
{
    fs::create_directories(folder);
    // exec replaces the shell, so the browser keeps the process id its starter knows. The single
    // quotes hold only while neither the path nor a switch contains one.
    std::string script = "#!/bin/sh\nexec '" + testsupport::HeadlessChromium::Executable() + "'";
    for (const std::string &s : testsupport::HeadlessChromium::CommonSwitches())
        script += " '" + s + "'";
    script += " \"$@\"\n";
    WriteText(wrapper_, script);
    ::chmod(wrapper_.c_str(), 0755);
}

DemoBrowser::~DemoBrowser()
{
    for (pid_t pid : Left())
        ::kill(pid, SIGKILL);
}

std::vector<pid_t> DemoBrowser::Left() const
{
    // A process that mentions both the profile and the wrapper is listed twice, which matters
    // neither to the kill nor to the test for emptiness.
    std::vector<pid_t> left = testsupport::ProcessesMentioning("--user-data-dir=" + profile_);
    for (pid_t pid : testsupport::ProcessesMentioning(wrapper_))
        left.push_back(pid);
    return left;
}

bool DemoBrowser::AllGone() const
{
    return testsupport::WaitUntil([&] { return Left().empty(); }, testsupport::kPatience,
                                  std::chrono::milliseconds(50));
}

void WriteDemoJob(const std::string &bin, int port, const DemoBrowser &browser)
{
    const std::string demo = kSourceDir + "/resources/demo";
    std::string script = ReadText(demo + "/cmd.txt");
    // Each search starts again from the beginning; it ends because the digits put in, such as
    // 8080, never form the six-character marker again.
    for (size_t at; (at = script.find("@PORT@")) != std::string::npos;)
        script.replace(at, 6, std::to_string(port));
    WriteText(bin + "/cmd.txt", script);
    fs::copy_file(demo + "/token.txt", bin + "/token.txt", fs::copy_options::overwrite_existing);
    fs::copy(demo + "/include", bin + "/include", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The demo's settings end in [Browser]: the browser's lines join that section.
    std::string config = ReadText(demo + "/config.ini");
    // Without this newline ChromePath would be glued to the last line of the demo's settings.
    if (!config.empty() && config.back() != '\n')
        config += "\n";
    config += "ChromePath=" + browser.Wrapper() + "\nProfileDir=" + browser.Profile() + "\n";
    WriteText(bin + "/config.ini", config);
}

} // namespace installtest
