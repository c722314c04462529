/*
 * Builds a JSON object as text, member by member: each Add has Member write the separator and the
 * quoted name, then appends the value in its JSON form, and Text puts the braces round the result.
 * Names are not compared, so one added twice appears twice.
 */
#include "cdp/cdp_params.h"

#include "platform/text_helpers.h"

// Returns members_ itself, so the value must be appended before the next member is opened. Adding
// "a" as 1 and then "b" as true leaves "a":1,"b":true.
QString &CDPParams::Member(const char *name)
{
    if (!members_.isEmpty())
        members_ += u',';
    members_ += JsonStringLiteral(QString::fromUtf8(name));
    members_ += u':';
    return members_;
}

CDPParams &CDPParams::Add(const char *name, const QString &value)
{
    Member(name) += JsonStringLiteral(value);
    return *this;
}

CDPParams &CDPParams::Add(const char *name, const char *value) { return Add(name, QString::fromUtf8(value)); }

CDPParams &CDPParams::Add(const char *name, int value)
{
    Member(name) += QString::number(value);
    return *this;
}

CDPParams &CDPParams::Add(const char *name, qint64 value)
{
    Member(name) += QString::number(value);
    return *this;
}

CDPParams &CDPParams::Add(const char *name, bool value)
{
    Member(name) += value ? QLatin1String("true") : QLatin1String("false");
    return *this;
}

CDPParams &CDPParams::Add(const char *name, const QStringList &values)
{
    QString &text = Member(name);
    text += u'[';
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += u',';
        text += JsonStringLiteral(values.at(i));
    }
    text += u']';
    return *this;
}

CDPParams &CDPParams::Add(const char *name, std::initializer_list<CDPParams> objects)
{
    QString &text = Member(name);
    text += u'[';
    bool first = true;
    for (const CDPParams &object : objects) {
        if (!first)
            text += u',';
        first = false;
        // Already JSON, so it goes in unquoted; an empty object becomes {}.
        text += object.Text();
    }
    text += u']';
    return *this;
}

QString CDPParams::Text() const { return u'{' + members_ + u'}'; }
