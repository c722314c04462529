// quorvel-protect: reads a secret on standard input and prints the protected form that config.ini
// takes for [ChatGPT] apiKey, [Mail] Pass and [database] Password. The secret is never taken from the
// command line, where other users could read it in the process list.
#include "beside/standard_descriptors.h"
#include "platform/data_protection.h"
#include "tools/tool_cli.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxSecret = 64 * 1024;

const char kUsage[] =
    "Usage: quorvel-protect [-] < secret.txt\n"
    "  or:  quorvel-protect\n"
    "Reads one secret on standard input (a final line break is dropped; on a terminal it asks for it\n"
    "without echoing it) and prints its protected form for config.ini ([ChatGPT] apiKey, [Mail] Pass,\n"
    "[database] Password). The secret never comes from the command line, where other users could read\n"
    "it. The key lives in $XDG_CONFIG_HOME/quorvel/master.key (or ~/.config/quorvel/master.key) and is\n"
    "made on first use.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Exit status: 0 printed; 1 failed; 2 the command line was wrong.\n";

// Wipes the secret's bytes when it goes out of scope.
struct Secret {
    QByteArray bytes;
    ~Secret()
    {
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
};

bool ReadAll(FILE *in, QByteArray &out)
{
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        out.append(buf, static_cast<qsizetype>(n));
        if (out.size() > kMaxSecret)
            break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return !std::ferror(in);
}

// Reads one line from the terminal with echo turned off.
bool ReadFromTerminal(QByteArray &out)
{
    std::fputs("Secret: ", stderr);
    std::fflush(stderr);
    termios saved{};
    const bool haveTerm = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerm) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool ok = true;
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == EOF) {
            ok = !std::ferror(stdin);
            break;
        }
        if (c == '\n')
            break;
        out.append(static_cast<char>(c));
        if (out.size() > kMaxSecret)
            break;
    }
    if (haveTerm)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return ok;
}

int Fail(const char *message)
{
    std::fprintf(stderr, "quorvel-protect: %s\n", message);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened: a closed standard stream must not become the first file's number.
    if (!OpenStandardDescriptors())
        return 1;
    if (const int status = TakeHelpAndVersion(argc, argv, "quorvel-protect", kUsage); status >= 0)
        return status;
    // "-" names standard input, where the secret comes from anyway; nothing else is taken.
    if (argc - optind > 1 || (argc - optind == 1 && std::strcmp(argv[optind], "-") != 0))
        return UsageFailure("quorvel-protect", "the secret is read from standard input, never from arguments");

    Secret secret;
    const bool read = ::isatty(STDIN_FILENO) ? ReadFromTerminal(secret.bytes) : ReadAll(stdin, secret.bytes);
    if (!read)
        return Fail("cannot read standard input");
    if (secret.bytes.size() > kMaxSecret)
        return Fail("the secret is too long");
    if (secret.bytes.endsWith('\n'))
        secret.bytes.chop(1);
    if (secret.bytes.endsWith('\r'))
        secret.bytes.chop(1);
    if (secret.bytes.isEmpty())
        return Fail("nothing to protect: the secret is empty");

    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(secret.bytes);
    if (utf8.hasError())
        return Fail("the secret is not UTF-8 text");

    QString stored, error;
    if (!ProtectToBase64(text, stored, &error))
        return Fail(error.toLocal8Bit().constData());
    try {
        WriteAll(STDOUT_FILENO, stored.toLatin1().toStdString() + "\n", "standard output");
    } catch (const ToolError &e) {
        return Fail(e.what());
    }
    return 0;
}
