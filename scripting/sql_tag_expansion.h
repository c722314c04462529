#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// Token values placed into an SQL statement for MySQL/MariaDB: each value is fitted to the place its tag
// stands in (a quoted text, a quoted name, a comment, or the statement itself), so that no value can end
// that place or add to the statement. Stateless; any thread.

// Where a position of a statement lies.
enum class SqlPlace { Code, SingleQuoted, DoubleQuoted, Backticked, LineComment, BlockComment };

// Reads a statement from its start as the server would (quotes, backslash escapes unless the server runs
// without them, "--" and "#" comments, /* */ comments, and /*! */ whose content is statement text).
class SqlLexer
{
public:
    explicit SqlLexer(bool backslashEscapes) : backslashEscapes_(backslashEscapes) {}
    void Feed(QStringView text);
    SqlPlace place() const { return place_; }
    // Inside a quoted text, the last character was a backslash that escapes the next one.
    bool escapePending() const { return escapePending_; }

private:
    // What the last characters began: "-", "--", "/", "*", "/*", "/*M".
    enum class Mark { None, Dash, TwoDashes, Slash, Star, CommentStart, CommentStartM };

    void FeedCode(QChar c);
    void FeedBlockComment(QChar c);

    bool backslashEscapes_;
    SqlPlace place_ = SqlPlace::Code;
    Mark mark_ = Mark::None;
    bool escapePending_ = false;
    bool inExecutableComment_ = false;
};

// True when `value` may stand in a statement as it is: a number (sign, fraction, exponent; 0x and 0b
// literals), a plain name (letters, digits, "_" and "$", parts joined by "."), or a list of those
// separated by commas, with blanks around the items allowed.
bool IsPlainSqlValue(const QString &value);

// `value` as it may stand at `place`:
// - in quoted text, a text: backslash escapes such as \n stay (values written for MySQL keep their
//   meaning), a backslash before a quote or at the end is taken as a backslash, quotes are escaped;
// - in a backquoted name, the backquotes doubled;
// - in a comment, without the characters that could end it;
// - in the statement itself, as it stands when it is empty or plain (IsPlainSqlValue); anything else
//   would change the statement, so nothing (std::nullopt) is placed.
std::optional<QString> SqlValueFor(SqlPlace place, const QString &value, bool backslashEscapes);

// The token store's expansion of `text` (one pass: a value that holds a tag stays as it is) with every
// value fitted to its place; ends with CR LF. A full-width percent sign in a value is placed as "%", as
// in the statement. False with `error` set when a tag stands where its value cannot be placed safely
// (right after an escaping backslash, or outside quotes with a value that is not plain).
// `placedValue`, when given, tells whether a value that is not empty now stands in `out`.
bool ExpandSqlTokenTags(const QStringList &tokens, const QString &text, bool backslashEscapes, QString &out,
                        QString *error, bool *placedValue = nullptr);
