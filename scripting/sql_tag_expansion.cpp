#include "scripting/sql_tag_expansion.h"

#include "scripting/token_store.h"

#include <QRegularExpression>

namespace {

bool IsCommentEnd(QChar c) { return c.unicode() <= 32; }

// The escapes a quoted value keeps: a backslash with the character after it, unless that is a quote
// (a quote in a value is always its own character).
QString QuotedContent(const QString &value, QChar quote, bool backslashEscapes)
{
    QString out;
    out.reserve(value.size() + 8);
    const qsizetype n = value.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = value[i];
        if (c == u'\\' && backslashEscapes) {
            const QChar next = i + 1 < n ? value[i + 1] : QChar();
            if (i + 1 < n && next != u'\'' && next != u'"') {
                out += c;
                out += next;
                ++i;
            } else {
                out += QLatin1String("\\\\");
            }
        } else if (c == quote) {
            // Doubling works in every server mode, also where "..." names a column (ANSI_QUOTES); a
            // backslash only where the server reads escapes.
            out += quote == u'\'' && backslashEscapes ? QStringLiteral("\\'") : QString(2, quote);
        } else if (c.isNull()) {
            if (backslashEscapes)
                out += QLatin1String("\\0");
        } else {
            out += c;
        }
    }
    return out;
}

QString CommentContent(const QString &value, bool block)
{
    QString out = value;
    for (QChar &c : out) {
        if (IsCommentEnd(c) || (block && (c == u'*' || c == u'/')))
            c = u' ';
    }
    return out;
}

} // namespace

void SqlLexer::FeedCode(QChar c)
{
    const Mark mark = mark_;
    mark_ = Mark::None;
    if (mark == Mark::TwoDashes && IsCommentEnd(c)) {
        place_ = SqlPlace::LineComment;
    } else if (mark == Mark::Slash && c == u'*') {
        place_ = SqlPlace::BlockComment;
        mark_ = Mark::CommentStart;
    } else if (mark == Mark::Star && c == u'/' && inExecutableComment_) {
        inExecutableComment_ = false;
    } else if (c == u'\'') {
        place_ = SqlPlace::SingleQuoted;
    } else if (c == u'"') {
        place_ = SqlPlace::DoubleQuoted;
    } else if (c == u'`') {
        place_ = SqlPlace::Backticked;
    } else if (c == u'#') {
        place_ = SqlPlace::LineComment;
    } else if (c == u'-') {
        // "--" opens a comment only before a blank, which the next character decides.
        mark_ = mark == Mark::None || mark == Mark::Slash || mark == Mark::Star ? Mark::Dash : Mark::TwoDashes;
    } else if (c == u'/') {
        mark_ = Mark::Slash;
    } else if (c == u'*') {
        mark_ = Mark::Star;
    }
}

void SqlLexer::FeedBlockComment(QChar c)
{
    const Mark mark = mark_;
    mark_ = Mark::None;
    if ((mark == Mark::CommentStart || mark == Mark::CommentStartM) && c == u'!') {
        // "/*!" and "/*M!" hold statement text for the server.
        place_ = SqlPlace::Code;
        inExecutableComment_ = true;
    } else if (mark == Mark::CommentStart && c == u'M') {
        mark_ = Mark::CommentStartM;
    } else if (mark == Mark::Star && c == u'/') {
        place_ = SqlPlace::Code;
    } else if (c == u'*') {
        mark_ = Mark::Star;
    }
}

void SqlLexer::Feed(QStringView text)
{
    for (const QChar c : text) {
        switch (place_) {
        case SqlPlace::Code:
            FeedCode(c);
            break;
        case SqlPlace::SingleQuoted:
        case SqlPlace::DoubleQuoted:
            if (escapePending_)
                escapePending_ = false;
            else if (c == u'\\' && backslashEscapes_)
                escapePending_ = true;
            else if (c == (place_ == SqlPlace::SingleQuoted ? u'\'' : u'"'))
                place_ = SqlPlace::Code; // a doubled quote closes and opens again
            break;
        case SqlPlace::Backticked:
            if (c == u'`')
                place_ = SqlPlace::Code;
            break;
        case SqlPlace::LineComment:
            if (c == u'\n')
                place_ = SqlPlace::Code;
            break;
        case SqlPlace::BlockComment:
            FeedBlockComment(c);
            break;
        }
    }
}

bool IsPlainSqlValue(const QString &value)
{
    // One item: a number, or a name whose parts are joined by "." (a part may be all digits: "t.1").
    static const QString number =
        QStringLiteral("[-+]?(?:0x[0-9A-Fa-f]+|0b[01]+|(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][-+]?[0-9]+)?)");
    static const QString name = QStringLiteral("[\\p{L}\\p{N}_$]+(?:\\.[\\p{L}\\p{N}_$]+)*");
    static const QString item = QStringLiteral("(?:%1|%2)").arg(number, name);
    static const QRegularExpression plain(QStringLiteral("\\A[ \\t]*%1(?:[ \\t]*,[ \\t]*%1)*[ \\t]*\\z").arg(item));
    return plain.match(value).hasMatch();
}

std::optional<QString> SqlValueFor(SqlPlace place, const QString &value, bool backslashEscapes)
{
    switch (place) {
    case SqlPlace::SingleQuoted:
        return QuotedContent(value, u'\'', backslashEscapes);
    case SqlPlace::DoubleQuoted:
        return QuotedContent(value, u'"', backslashEscapes);
    case SqlPlace::Backticked: {
        QString out = value;
        out.remove(QChar());
        return out.replace(QLatin1Char('`'), QLatin1String("``"));
    }
    case SqlPlace::LineComment:
        return CommentContent(value, false);
    case SqlPlace::BlockComment:
        return CommentContent(value, true);
    case SqlPlace::Code:
        break;
    }
    // Quoting it would keep the statement whole but change what it means (a table name, a list in
    // "in (...)", a number of another form): such a value stands as it is, or not at all.
    if (value.isEmpty() || IsPlainSqlValue(value))
        return value;
    return std::nullopt;
}

bool ExpandSqlTokenTags(const QStringList &tokens, const QString &text, bool backslashEscapes, QString &out,
                        QString *error, bool *placedValue)
{
    QString failure;
    bool placed = false;
    out = ExpandTokenTagsWith(text, [&](const QString &name, QStringView before) -> QString {
        SqlLexer lexer(backslashEscapes);
        lexer.Feed(before);
        if (lexer.escapePending()) {
            if (failure.isEmpty())
                failure = QStringLiteral("the tag <#%1> follows an escaping backslash").arg(name);
            return QString();
        }
        QString raw = GetToken(tokens, name);
        raw.replace(QChar(0xFF05), QLatin1Char('%'));
        const std::optional<QString> value = SqlValueFor(lexer.place(), raw, backslashEscapes);
        if (!value) {
            if (failure.isEmpty())
                failure = QStringLiteral("the value of <#%1> stands outside quotes and is neither a number nor a "
                                         "plain name")
                              .arg(name);
            return QString();
        }
        // However the value reads, the statement must go on in the same place after it.
        SqlLexer after = lexer;
        after.Feed(*value);
        if (after.place() != lexer.place() || after.escapePending()) {
            if (failure.isEmpty())
                failure = QStringLiteral("the value of <#%1> does not fit its place").arg(name);
            return QString();
        }
        placed = placed || !value->isEmpty();
        return *value;
    });
    if (placedValue)
        *placedValue = placed;
    if (!failure.isEmpty()) {
        *error = failure;
        return false;
    }
    return true;
}
