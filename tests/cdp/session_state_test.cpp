// The DevTools session's state has one owner: DevToolsSession (cdp/devtools_session.h), which its Reset()
// brings back to a fresh process's, with the names of cdp/devtools_names.h as the only references into it.
// A variable added anywhere else in cdp/ would outlive a Reset() unseen, so the sources are scanned for
// mutable state outside the owner: namespace-scope variables, static members and static locals that are
// not constant, and extern declarations. The few that are not the session's (wiring the shell sets once,
// one-time library set-up) are named below with their reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Where the session's state may be defined and its names declared.
constexpr std::string_view kOwnerSource = "cdp/devtools_session.cpp";
constexpr std::string_view kNamesHeader = "cdp/devtools_names.h";

// "file: name" of the mutable variables in cdp/ that are not the session's, and why.
const std::set<std::string> kNotTheSession = {
    // Wiring that the shell sets once when the main window is made (and clears before it dies).
    "cdp/cdp_commands.cpp: g_sendTap",
    "cdp/cdp_message_processing.cpp: g_hooks",
    "cdp/cdp_session.cpp: g_memoSink",
    "cdp/network_grid.cpp: g_grid",
    // A setting of config.ini ([Browser] ReplyTimeout) that outlives every session.
    "cdp/cdp_commands.cpp: g_replyLimit",
    // The deadlines of the UI thread's waits under way, each gone with its wait, whatever the session, and
    // the cut of those waits that a step's time limit makes (a count each wait compares with the one it
    // began with: set back by a session's reset, it would cut a wait that nothing cut).
    "cdp/cdp_commands.cpp: g_waitDeadlines",
    "cdp/cdp_commands.cpp: g_pageWaitCuts",
    "cdp/cdp_commands.cpp: g_pageWaitCutWhy",
    // One-time set-up of libraries and of the process's exit.
    "cdp/devtools_session.cpp: stopAtExit",
    "cdp/socket_stream.cpp: method",
};

// The text with comments, string and character literals (raw ones too) and preprocessor lines blanked,
// line breaks kept, so that what is left is declarations and code.
std::string CodeOnly(std::string_view text)
{
    std::string out(text);
    size_t i = 0;
    const auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k)
            if (out[k] != '\n')
                out[k] = ' ';
    };
    bool lineStart = true;
    while (i < text.size()) {
        const char c = text[i];
        if (lineStart && c == '#') {
            size_t end = i;
            while (end < text.size() && (text[end] != '\n' || (end > 0 && text[end - 1] == '\\')))
                ++end;
            blank(i, end);
            i = end;
            continue;
        }
        if (c == '\n') {
            lineStart = true;
            ++i;
            continue;
        }
        if (c != ' ' && c != '\t')
            lineStart = false;
        if (text.substr(i, 2) == "//") {
            const size_t end = std::min(text.find('\n', i), text.size());
            blank(i, end);
            i = end;
        } else if (text.substr(i, 2) == "/*") {
            const size_t end = std::min(text.find("*/", i + 2), text.size() - 2) + 2;
            blank(i, end);
            i = end;
        } else if (c == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            const size_t open = text.find('(', i + 2);
            const std::string close = ")" + std::string(text.substr(i + 2, open - i - 2)) + "\"";
            const size_t end = std::min(text.find(close, open), text.size() - close.size()) + close.size();
            blank(i + 1, end);
            out[i] = ' ';
            out[i + 1] = '"';
            out[end - 1] = '"';
            i = end;
        } else if (c == '"' || c == '\'') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != c && text[end] != '\n')
                end += text[end] == '\\' ? 2 : 1;
            blank(i + 1, end);
            i = end + 1;
        } else {
            ++i;
        }
    }
    return out;
}

std::string Trim(std::string_view s)
{
    const size_t b = s.find_first_not_of(" \t\n");
    if (b == std::string_view::npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\n");
    return std::string(s.substr(b, e - b + 1));
}

bool StartsWithWord(const std::string &s, std::string_view word)
{
    return s.rfind(word, 0) == 0 &&
        (s.size() == word.size() ||
         !(std::isalnum(static_cast<unsigned char>(s[word.size()])) || s[word.size()] == '_'));
}

// The declared name when `decl` (a statement without its ';', or what stands before a '{') declares a
// variable that can change; empty for a function, a type, a constant or anything else.
std::string MutableVariableName(std::string decl)
{
    for (const std::string_view lead : {"static", "inline", "thread_local", "extern", "[[maybe_unused]]"}) {
        while (StartsWithWord(decl, lead))
            decl = Trim(decl.substr(lead.size()));
    }
    for (const std::string_view keyword :
         {"using", "typedef", "template", "class", "struct", "union", "enum", "namespace", "friend", "static_assert",
          "return", "constexpr", "consteval", "public", "private", "protected", "operator", "goto", "delete"})
        if (StartsWithWord(decl, keyword))
            return {};
    if (decl.empty() || decl.find("operator") != std::string::npos)
        return {};
    // The declarator ends at the first '=', '{' or '[' outside brackets; a '(' before it makes a function.
    int angle = 0;
    size_t end = decl.size();
    for (size_t k = 0; k < decl.size(); ++k) {
        const char c = decl[k];
        if (c == '<')
            ++angle;
        else if (c == '>')
            --angle;
        else if (angle == 0 && (c == '(' || c == ')'))
            return {};
        else if (angle == 0 && (c == '=' || c == '{' || c == '[')) {
            end = k;
            break;
        }
    }
    const std::string head = Trim(std::string_view(decl).substr(0, end));
    static const std::regex declarator(R"(^([A-Za-z_][\w:<>,()\s*&]*?[\s*&>])\s*((?:\w+::)*\w+)$)");
    std::smatch m;
    if (!std::regex_match(head, m, declarator))
        return {};
    // Only the type's own words count, not those of its template arguments.
    std::string type;
    int depth = 0;
    for (const char c : m[1].str()) {
        depth += c == '<' ? 1 : c == '>' ? -1 : 0;
        if (depth == 0 && c != '>')
            type += c;
    }
    static const std::regex word(R"(\bconst(expr|init)?\b)");
    // Constant when the type says const and no pointer after that const may change.
    const size_t lastStar = type.find_last_of('*');
    const size_t lastConst = type.rfind("const");
    const bool constant = std::regex_search(type, word) &&
        (lastStar == std::string::npos || (lastConst != std::string::npos && lastConst > lastStar));
    if (constant)
        return {};
    const std::string name = m[2].str();
    const size_t colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

// "file: name" of every mutable variable declared in `text` outside a function's ordinary locals, and of
// every extern declaration; `path` is the file's path in the tree.
std::vector<std::string> MutableState(std::string_view path, std::string_view text)
{
    enum class Scope { Namespace, Class, Block };
    const std::string code = CodeOnly(text);
    std::vector<Scope> scopes;
    std::vector<std::string> found;
    const auto scope = [&] { return scopes.empty() ? Scope::Namespace : scopes.back(); };
    static const std::regex label(R"(^((public|protected|private|signals|Q_SIGNALS|Q_OBJECT)\b(\s+slots)?\s*:?\s*)+)");
    const auto note = [&](const std::string &statement) {
        const std::string s = std::regex_replace(Trim(statement), label, "");
        if (s.empty())
            return;
        const bool isStatic = StartsWithWord(s, "static") || StartsWithWord(s, "thread_local");
        const bool isExtern = StartsWithWord(s, "extern");
        if (isExtern && s.find("extern \"") == 0)
            return;
        if (scope() != Scope::Namespace && !isStatic)
            return;
        const std::string name = MutableVariableName(s);
        if (isExtern && path == kNamesHeader)
            return;
        if (!name.empty() && !(path == kOwnerSource && scope() == Scope::Namespace))
            found.push_back(std::string(path) + ": " + name);
    };
    std::string statement;
    for (const char c : code) {
        if (c == ';') {
            note(statement);
            statement.clear();
        } else if (c == '{') {
            const std::string s = Trim(statement);
            if (scope() != Scope::Block && (StartsWithWord(s, "namespace") || StartsWithWord(s, "extern"))) {
                scopes.push_back(Scope::Namespace);
            } else if (scope() != Scope::Block &&
                       std::regex_search(s, std::regex(R"(^(template\s*<.*>\s*)?(class|struct|union|enum)\b)"))) {
                scopes.push_back(Scope::Class);
            } else {
                note(statement);
                scopes.push_back(Scope::Block);
            }
            statement.clear();
        } else if (c == '}') {
            if (!scopes.empty())
                scopes.pop_back();
            statement.clear();
        } else {
            statement += c == '\n' ? ' ' : c;
        }
    }
    return found;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(SessionState, NoMutableStateInCDPOutsideTheOwner)
{
    const fs::path root = QUORVEL_SOURCE_DIR;
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(root / "cdp")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h")
            continue;
        const std::string path = "cdp/" + entry.path().filename().string();
        for (std::string &f : MutableState(path, ReadFile(entry.path())))
            found.push_back(std::move(f));
    }
    std::set<std::string> unlisted;
    for (const std::string &f : found)
        if (!kNotTheSession.count(f))
            unlisted.insert(f);
    EXPECT_TRUE(unlisted.empty()) << "mutable state outside DevToolsSession (make it a member of the owner, or "
                                     "name it in kNotTheSession with its reason):\n"
                                  << [&] {
                                         std::string list;
                                         for (const std::string &f : unlisted)
                                             list += "  " + f + "\n";
                                         return list;
                                     }();
    // A name that is no longer found comes off the list, so that the list cannot hide a new one.
    for (const std::string &listed : kNotTheSession)
        EXPECT_TRUE(std::find(found.begin(), found.end(), listed) != found.end()) << "listed but not found: " << listed;
}

// The scan on purpose-made files: what it must find, and what it must leave alone.
TEST(SessionState, ScanFindsMutableStateAndNothingElse)
{
    struct Case {
        const char *name;
        const char *path;
        const char *text;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"variable_in_anonymous_namespace",
         "cdp/page.cpp",
         "namespace {\n\nint g_count = 0; // UI thread\n\n}\n",
         {"cdp/page.cpp: g_count"}},
        {"braced_map_at_file_scope",
         "cdp/page.cpp",
         "std::map<int, QString> g_origins{};\n",
         {"cdp/page.cpp: g_origins"}},
        {"variable_without_initialiser",
         "cdp/page.cpp",
         "QString g_lastUrl;\nvoid f();\n",
         {"cdp/page.cpp: g_lastUrl"}},
        {"function_object", "cdp/page.cpp", "std::function<void(const QString &)> g_sink;\n", {"cdp/page.cpp: g_sink"}},
        {"mutable_pointer_to_const", "cdp/page.cpp", "const char *g_name = nullptr;\n", {"cdp/page.cpp: g_name"}},
        {"lambda_variable", "cdp/page.cpp", "auto g_next = [] {\n    return 1;\n};\n", {"cdp/page.cpp: g_next"}},
        {"static_member",
         "cdp/page.h",
         "class Page\n{\npublic:\n    static int s_pages;\n    int id = 0;\n};\n",
         {"cdp/page.h: s_pages"}},
        {"static_member_defined", "cdp/page.cpp", "int Page::s_pages = 0;\n", {"cdp/page.cpp: s_pages"}},
        {"static_local",
         "cdp/page.cpp",
         "int Next()\n{\n    static int n = 0;\n    int m = n;\n    return ++n + m;\n}\n",
         {"cdp/page.cpp: n"}},
        {"extern_reference_outside_the_names_header",
         "cdp/page.h",
         "extern QString &g_TargetId;\n",
         {"cdp/page.h: g_TargetId"}},
        {"session_variable_beside_the_owner",
         "cdp/devtools_session.h",
         "QString g_extra;\n",
         {"cdp/devtools_session.h: g_extra"}},
        {"names_in_the_names_header", "cdp/devtools_names.h", "extern QString &g_TargetId;\nextern int &g_n;\n", {}},
        {"bindings_in_the_owner",
         "cdp/devtools_session.cpp",
         "namespace {\nDevToolsSession g_session;\n}\nQString &g_TargetId = g_session.Ui.Page.TargetId;\n",
         {}},
        {"constants",
         "cdp/page.cpp",
         "constexpr int kLimit = 3;\nconst QString kName = QStringLiteral(\"x\");\ninline constexpr const char *kA = "
         "\"a\";\n"
         "extern const char *const g_Script;\nstatic const std::string kB = \"b\";\nconst char *const kC = \"c\";\n",
         {}},
        {"functions_and_types",
         "cdp/page.h",
         "void Send(const QString &text);\nQString Id(int id) { return QString::number(id); }\n"
         "std::function<void()> MakeSink(int n);\nbool operator==(const A &a, const A &b);\n"
         "struct A {\n    int n = 0;\n    static A Make();\n    static constexpr int kN = 1;\n};\n"
         "enum class Kind : uint8_t { One, Two };\nusing Sink = std::function<void()>;\nclass B;\n"
         "template <typename T = int> T Zero() { return T(); }\n",
         {}},
        {"locals_and_members",
         "cdp/page.cpp",
         "void Run()\n{\n    int n = 0;\n    std::map<int, int> m{};\n    auto f = [&] { return n; };\n}\n"
         "A::A(int n) : n_{n}\n{\n    int k = n_;\n}\n",
         {}},
        {"text_that_looks_like_code",
         "cdp/page.cpp",
         "// int g_commented = 0;\n/* QString g_block; */\nconst char *const kScript = R\"js(\nvar x = 1;\n"
         "static int y;\n)js\";\nconst QString kText = \"int g_quoted = 0;\";\n#define LIMIT int g_macro = 0;\n",
         {}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MutableState(c.path, c.text), c.want);
    }
}
