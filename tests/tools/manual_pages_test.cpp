// The manual pages the build writes, read as `man` shows them: each has the sections a user looks for
// (EXIT STATUS with every status, ENVIRONMENT, FILES, COPYRIGHT), and the tables of the --help texts
// come out as tables, one entry with its whole description.
#include "tests/tools/install_util.h"
#include "tests/tools/tool_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace installtest;
using toolstest::RunTool;
using toolstest::ToolIo;

namespace {

// A page of build/package-docs as `man` renders it, lines wide enough that none is broken or hyphenated,
// with the blanks that justify a line taken out again.
std::string Rendered(const std::string &program)
{
    ToolIo io;
    io.env = {"MANWIDTH=250", "MANPAGER=cat", "PAGER=cat", "LC_ALL=C.UTF-8"};
    const auto r = RunTool({Which("man"), "-l", kBuildDir + "/package-docs/" + program + ".1.gz"}, io);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string page;
    for (size_t i = 0; i < r.out.size(); ++i) {
        const bool inText = !page.empty() && page.back() != '\n' && page.back() != ' ';
        if (r.out[i] == ' ' && i + 1 < r.out.size() && r.out[i + 1] == ' ' && inText) {
            continue; // a run of blanks inside a line's text stands for one
        }
        page += r.out[i];
    }
    return page;
}

// The page's lines, each without its indent.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(0, line.find_first_not_of(' '));
        lines.push_back(line);
    }
    return lines;
}

// The text of one section: from its heading to the next one (a line that starts at the margin).
std::string Section(const std::string &page, const std::string &heading)
{
    const size_t at = page.find("\n" + heading + "\n");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + heading.size() + 2;
    size_t to = from;
    while ((to = page.find('\n', to)) != std::string::npos && to + 1 < page.size() &&
           (page[to + 1] == ' ' || page[to + 1] == '\n')) {
        ++to;
    }
    return page.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::string WithoutOuterBlanks(const std::string &text)
{
    const size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool HasLine(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The README's section under `heading` (a line of its own), up to the next heading of its level.
std::string ReadmeSection(const std::string &heading)
{
    const std::string readme = toolstest::ReadText(kSourceDir + "/README.md");
    const size_t at = readme.find("\n" + heading + "\n");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + heading.size() + 2;
    const std::string level = heading.substr(0, heading.find(' ') + 1);
    const size_t to = readme.find("\n" + level, from);
    return readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

TEST(ManualPages, EveryPageHasItsSections)
{
    struct Case {
        const char *program;
        std::vector<std::string> exitStatus; // found in EXIT STATUS
        std::vector<std::string> environment;
        std::vector<std::string> files;
    };
    const Case kCases[] = {
        {"quorvel",
         {"0 the run ended normally", "1 a fatal error ended it", "2 the command line was wrong",
          "3 the run could not start", "4 not every step ran", "5 every step ran, but an output file was not written",
          "6 another instance runs on the program folder", "128+N ended by signal N"},
         {"QUORVEL_HOME", "XDG_DATA_HOME", "HOME", "QT_QPA_PLATFORM", "QTWEBENGINE_DISABLE_SANDBOX"},
         {"config.ini", "cmd.txt", "token.txt", "log/", "output/", "quorvel.sock", "master.key"}},
        {"arcpack", {"0 done", "1 done, but some entries were skipped", "2 failed"}, {"env:NAME"}, {}},
        {"arccat", {"0 written whole", "1 failed", "2 the command line was wrong"}, {"env:NAME"}, {}},
        {"quorvel-protect",
         {"0 printed", "1 failed", "2 the command line was wrong"},
         {"XDG_CONFIG_HOME"},
         {"master.key"}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.program);
        const std::string page = Rendered(c.program);
        const std::string exitStatus = Section(page, "EXIT STATUS");
        for (const auto &status : c.exitStatus) {
            EXPECT_NE(exitStatus.find(status), std::string::npos) << status << " in:\n" << exitStatus;
        }
        const std::string environment = Section(page, "ENVIRONMENT");
        for (const auto &name : c.environment) {
            EXPECT_NE(environment.find(name), std::string::npos) << name << " in:\n" << environment;
        }
        const std::string files = Section(page, "FILES");
        for (const auto &name : c.files) {
            EXPECT_NE(files.find(name), std::string::npos) << name << " in:\n" << files;
        }
        EXPECT_NE(Section(page, "COPYRIGHT").find("Copyright © the Quorvel authors"), std::string::npos) << page;
        // The statuses are said once, in their own section.
        EXPECT_EQ(Section(page, "DESCRIPTION").find("Exit status"), std::string::npos) << page;
        EXPECT_EQ(Section(page, "OPTIONS").find("Exit status"), std::string::npos) << page;
    }
}

// quorvel's page tells the command script's lines with an example, and every setting that the README's
// table of config.ini names, under its section.
TEST(ManualPages, QuorvelTellsTheScriptAndEverySetting)
{
    const std::string page = Rendered("quorvel");
    const std::vector<std::string> script = Lines(Section(page, "COMMAND SCRIPT"));
    for (const char *line : {"http:// or https://", "sleep ms", "include file", "anything else", "sleep 500",
                             "include demo.js", "document.title = 'Hello <#tok_name>'; document.title"}) {
        EXPECT_TRUE(HasLine(script, line)) << line << " in:\n" << Section(page, "COMMAND SCRIPT");
    }
    const std::string settings = Section(page, "SETTINGS");
    for (const char *entry :
         {"[Browser] Quit=0", "[Browser] ReplyTimeout=30000", "[Browser] ChromePath=/usr/bin/chromium"}) {
        EXPECT_TRUE(HasLine(Lines(settings), entry)) << entry << " in:\n" << settings;
    }
    // The README's rows: "| Browser | Top, Left, Height, Width | 0, 0, 600, 800 | ... |", in its section.
    std::istringstream readme(ReadmeSection("## Settings (config.ini)"));
    int rows = 0;
    for (std::string line; std::getline(readme, line);) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '|');) {
            cells.push_back(WithoutOuterBlanks(cell));
        }
        if (cells.size() < 5 || !cells[0].empty() || cells[1].empty() || cells[1] == "section" || cells[1][0] == '-' ||
            cells[1].find(' ') != std::string::npos || cells[2].empty()) {
            continue;
        }
        ++rows;
        SCOPED_TRACE(line);
        EXPECT_NE(settings.find("[" + cells[1] + "]"), std::string::npos) << settings;
        std::istringstream keys(cells[2]);
        for (std::string key; std::getline(keys, key, ',');) {
            EXPECT_NE(settings.find(WithoutOuterBlanks(key)), std::string::npos) << key;
        }
    }
    EXPECT_GT(rows, 30) << "the README's table of settings was not found";
}

// Every method the bridge script gives pages (window.external's and window.excmd's) is told, with what its
// promise gives, in quorvel's page and in the README's table of the page bridge.
TEST(ManualPages, QuorvelTellsEveryMethodOfThePageBridge)
{
    // The script's methods: "    Name: function (" inside window.external, "window.excmd.name = function".
    std::istringstream script(toolstest::ReadText(kSourceDir + "/cdp/bridge_script.cpp"));
    std::vector<std::string> methods;
    for (std::string line; std::getline(script, line);) {
        const size_t colon = line.find(": function (");
        const size_t excmd = line.find("window.excmd.");
        if (colon != std::string::npos && line.find_first_not_of(' ') == 4) {
            methods.push_back(line.substr(4, colon - 4));
        } else if (excmd != std::string::npos && line.find(" = function") != std::string::npos) {
            methods.push_back(line.substr(excmd, line.find(" = function") - excmd));
        }
    }
    ASSERT_GT(methods.size(), 20u) << "the bridge script's methods were not found";
    const std::string bridge = Section(Rendered("quorvel"), "PAGE BRIDGE");
    const std::string table = ReadmeSection("## The page bridge (window.external)");
    for (const auto &method : methods) {
        SCOPED_TRACE(method);
        EXPECT_NE(bridge.find(method + "("), std::string::npos) << bridge;
        EXPECT_NE(table.find("`" + method + "("), std::string::npos) << table;
    }
    // Where a relative path goes, and that a path leading out of the program folder is refused.
    EXPECT_NE(bridge.find("taken from out/ in the program folder"), std::string::npos) << bridge;
    EXPECT_NE(table.find("taken from out/ in the program folder"), std::string::npos) << table;
    EXPECT_NE(table.find("leads out of the program folder"), std::string::npos) << table;
}

// Each command of arcpack's table is one entry: the command with its operands, then its whole description
// (a description that goes on over a second line of the --help stays one paragraph).
TEST(ManualPages, ArcpackCommandsAreOneEntryEach)
{
    const std::vector<std::string> lines = Lines(Rendered("arcpack"));
    const std::pair<const char *, const char *> kCommands[] = {
        {"create ARCHIVE FOLDER",
         "pack FOLDER into ARCHIVE; an existing ARCHIVE is replaced only once the new one is complete"},
        {"list ARCHIVE", "every folder and file: size, \"*\" for a file with its own password, path"},
        {"add ARCHIVE FILE PATH", "store FILE (\"-\": standard input) as PATH, replacing a stored file"},
        {"extract ARCHIVE PATH DEST", "write the stored file PATH to DEST (\"-\": standard output)"},
        {"delete ARCHIVE PATH", "remove a stored file or an empty folder"},
        {"append ARCHIVE EXECUTABLE OUTPUT", "write EXECUTABLE with ARCHIVE behind it to OUTPUT"},
    };
    for (const auto &[command, description] : kCommands) {
        SCOPED_TRACE(command);
        const auto at = std::find(lines.begin(), lines.end(), command);
        ASSERT_NE(at, lines.end());
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), description);
    }
}

// quorvel-protect's two ways to run stand in the synopsis; the description starts with what it does.
TEST(ManualPages, QuorvelProtectSynopsisHoldsBothForms)
{
    const std::string page = Rendered("quorvel-protect");
    const std::vector<std::string> synopsis = Lines(Section(page, "SYNOPSIS"));
    EXPECT_TRUE(HasLine(synopsis, "quorvel-protect [-] < secret.txt")) << page;
    EXPECT_TRUE(HasLine(synopsis, "quorvel-protect")) << page;
    const std::vector<std::string> description = Lines(Section(page, "DESCRIPTION"));
    ASSERT_FALSE(description.empty()) << page;
    EXPECT_EQ(description.front().rfind("Reads one secret on standard input", 0), 0u) << page;
}

} // namespace
