#pragma once

#include <QString>
#include <QStringList>

#include <initializer_list>

// The params object of one DevTools command, its members in the order they are added. Every name and
// every string goes out as a JSON string literal, so that no value (a URL, a script, a path, an id a page
// chose) can end its member or the command around it. Compact, as the command texts around it. A value
// type: a copy may go on with members of its own. Any thread.
//
//   SessionCommandText(id, session, "Runtime.evaluate", CDPParams().Add("expression", s).Add("contextId", c).Text())
class CDPParams
{
public:
    CDPParams &Add(const char *name, const QString &value);
    // A literal stays a string here rather than passing as a bool.
    CDPParams &Add(const char *name, const char *value);
    CDPParams &Add(const char *name, int value);
    CDPParams &Add(const char *name, qint64 value);
    CDPParams &Add(const char *name, bool value);
    // An array of strings, or of objects (a function's call arguments).
    CDPParams &Add(const char *name, const QStringList &values);
    CDPParams &Add(const char *name, std::initializer_list<CDPParams> objects);

    // The object's text; "{}" when nothing was added.
    QString Text() const;

private:
    // Opens the member `name` and returns the text its value is appended to.
    QString &Member(const char *name);

    QString members_;
};
