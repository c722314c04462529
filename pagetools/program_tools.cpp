/*
 * Starts a program, or opens a document, from a path and one string of arguments. The path is
 * tried as given, then with ".exe" added, then by its bare name on the search path, and the first
 * hit is spawned with its own folder as the working folder. Success means only that the child was
 * started, not how it ended.
 */
#include "pagetools/page_tools.h"

#include "pagetools/tool_paths.h"
#include "platform/app_paths.h"
#include "platform/child_process.h"
#include "platform/ui_thread.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <stdexcept>
#include <string>

namespace {

bool IsFile(const QString &path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

bool HasExtension(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(u'.');
    // The dot must come after the last "/": "tools.d/run" has no extension, "tools.d/run.sh" has
    // one.
    return dot >= 0 && dot > path.lastIndexOf(u'/');
}

// The program search path: the name as it is, then with ".exe" when it has no extension.
QString SearchProgramPath(const QString &name)
{
    if (name.isEmpty())
        return QString();
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty() && !HasExtension(name))
        found = QStandardPaths::findExecutable(name + QStringLiteral(".exe"));
    return found;
}

std::string Local(const QString &text) { return text.toLocal8Bit().toStdString(); }

} // namespace

// Quotes only switch the splitting off and on and are dropped, so a "b c" "" gives three
// arguments, the last one empty. That is why inArgument is kept apart from the collected text. A
// backslash is an ordinary character, and an unclosed quote runs to the end.
std::vector<QString> SplitProgramArguments(const QString &arguments)
{
    std::vector<QString> argv;
    QString current;
    bool inArgument = false;
    bool quoted = false;
    for (const QChar c : arguments) {
        if (c == u'"') {
            quoted = !quoted;
            inArgument = true;
        } else if (!quoted && (c == u' ' || c == u'\t')) {
            if (inArgument)
                argv.push_back(current);
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument)
        argv.push_back(current);
    return argv;
}

bool RunProgram(const QString &program, const QString &arguments)
{
    AssertUiThread("RunProgram");
    if (HasForbiddenPathChar(program))
        throw std::invalid_argument("Illegal characters in path.");
    const QString exe = NativePath(program);
    const QString nameOnly = exe.mid(PathFolderPart(exe).size());
    // A bare name is taken from the program folder, while "bin/tool" stays relative to the current
    // folder.
    QString path = PathFolderPart(exe).isEmpty() ? AppDir() + exe : exe;
    if (!IsFile(path)) {
        if (!HasExtension(path) && IsFile(path + QStringLiteral(".exe")))
            path += QStringLiteral(".exe");
        if (!IsFile(path)) {
            const QString found = SearchProgramPath(nameOnly);
            if (!found.isEmpty())
                path = found;
        }
    }

    const QFileInfo info(path);
    const QString folder = PathFolderPart(info.absoluteFilePath());
    const QString workingDir = folder.isEmpty() ? AppDir() : folder;
    std::vector<std::string> argv;
    if (info.isFile() && !info.isExecutable()) {
        // A document: its associated program opens it, as the desktop's "open" does.
        argv = {"xdg-open", Local(info.absoluteFilePath())};
    } else {
        // Made absolute because the child runs in another working folder, where a relative path
        // could name something else.
        argv.push_back(Local(info.absoluteFilePath()));
        for (const QString &argument : SplitProgramArguments(arguments))
            argv.push_back(Local(argument));
    }
    int error = 0;
    // The child is reaped by its own thread once it ends; nobody waits for it here.
    return ChildProcess::Spawn(argv, &error, Local(workingDir)) != nullptr;
}
