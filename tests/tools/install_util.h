#pragma once

// What the install tests share: this build installed into a prefix, what an installed file is, and the
// README's demo job set up beside an installed program.
#include "tests/support/subprocess.h"
#include "tests/tools/tool_run.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace installtest {

inline const std::string kBuildDir = QUORVEL_BUILD_DIR;
inline const std::string kSourceDir = QUORVEL_SOURCE_DIR;
inline const std::string kWwwDir = kSourceDir + "/resources/www";
// What an install puts in bin/, sorted.
inline const std::vector<std::string> kInstalledPrograms = {"arccat", "arcpack", "quorvel", "quorvel-protect"};
// The one-line description that the NAME section of each program's manual page gives, in the order above.
inline const std::vector<std::string> kManualPageNames = {
    "write a file stored in a Quorvel archive to standard output", "make, list and change Quorvel archives",
    "web browsers under the control of scripts, a native bridge and AI",
    "print the protected form of a secret for Quorvel's config.ini"};

// The full path of `program` on PATH (the tools are run without a shell); `program` when not found.
std::string Which(const std::string &program);

// `cmake --install` of this build into `prefix`, stripped or not.
toolstest::ToolResult Install(const std::string &prefix, bool strip);

// The names in a folder, sorted (hidden ones too); empty when it cannot be read.
std::vector<std::string> Entries(const std::string &dir);
// The permission bits of a file.
unsigned ModeOf(const std::string &path);
// Whether an executable has the section `name` (".comment").
bool HasSection(const std::string &path, const std::string &name);
// Whether an executable still has its symbol table (strip removes it).
bool HasSymbols(const std::string &path);
// The text of a gzip-compressed file; empty when it cannot be read.
std::string Gunzipped(const std::string &path);
// The stored file `name` of the archive behind the executable `exe`, read with this build's password;
// the tool's error text when it cannot be read.
std::string BuiltInPage(const std::string &exe, const std::string &name);
// Every line of the program log in `folder`/log/.
std::string DayLogOf(const std::string &folder);

// The external browser of a demo job: Debian's Chromium behind a wrapper that adds the tests' switches,
// with a profile of its own. Its end kills whatever still carries that profile.
class DemoBrowser
{
public:
    explicit DemoBrowser(const std::string &folder);
    ~DemoBrowser();
    DemoBrowser(const DemoBrowser &) = delete;
    DemoBrowser &operator=(const DemoBrowser &) = delete;

    const std::string &Wrapper() const { return wrapper_; }
    const std::string &Profile() const { return profile_; }
    // Waits until no process of the browser is left.
    bool AllGone() const;

private:
    std::vector<pid_t> Left() const;
    std::string wrapper_;
    std::string profile_;
};

// The README's demo job beside the program in `bin`: cmd.txt (the demo site on `port`), token.txt,
// include/, and the demo's config.ini with `browser` as the external browser.
void WriteDemoJob(const std::string &bin, int port, const DemoBrowser &browser);

} // namespace installtest
