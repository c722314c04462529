/*
 * Checks the lines of a parsed settings file against a fixed table of sections and keys, and words
 * a message for those that have no effect. UnreadSettingLines walks the lines once, in order,
 * carrying the current section along, so a key is judged by the header above it. A name missing
 * from the table goes to CloseName, which uses EditDistance to find a suggestion. The table is
 * built once and handed out by reference, so pointers into it stay good throughout the walk.
 */
#include "shell/known_settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace {

// The number of single-letter edits (ASCII case ignored) between two names, up to `limit` + 1.
int EditDistance(const QString &a, const QString &b, int limit)
{
    const QString x = a.toLower(), y = b.toLower();
    // Each insertion or deletion changes the length by one, so a larger gap already rules the pair
    // out: "Port" and "Password" differ by 4, and with a limit of 1 the answer is 2 without
    // filling a row.
    if (std::abs(x.size() - y.size()) > limit)
        return limit + 1;
    // Two rows of the edit table are enough: `before` belongs to the first i - 1 letters of x,
    // `row` to the first i. The extra cell stands for the empty start of y, so back() exists even
    // for an empty name.
    std::vector<int> before(static_cast<size_t>(y.size()) + 1), row(before.size());
    for (size_t j = 0; j < before.size(); ++j)
        before[j] = static_cast<int>(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        row[0] = static_cast<int>(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const auto at = static_cast<size_t>(j);
            // The candidates are dropping a letter, adding one, and keeping or replacing one. For
            // "ab" against "ba" they give 2 in the last cell; the swap test that follows lowers it
            // to before[1], which is 1.
            row[at] = std::min({before[at] + 1, row[at - 1] + 1, before[at - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            // Two neighbours swapped count as one edit ("AutoStartCPD" for "AutoStartCDP").
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                row[at] = std::min(row[at], before[at - 1]);
        }
        // The finished row becomes `before`, which is why the result is read from there; if x is
        // empty the loop never runs and `before` still holds the plain insertion counts.
        std::swap(before, row);
    }
    return std::min(before.back(), limit + 1);
}

// The known name of `names` that `name` most likely misspells ("" when none is close).
QString CloseName(const QString &name, const QStringList &names)
{
    QString best;
    // Two edits would rewrite half of a four-letter name, so short names get only one. "Widht" has
    // five letters and still finds "Width", because a swap costs one.
    int bestDistance = name.size() < 6 ? 1 : 2;
    for (const QString &known : names) {
        const int distance = EditDistance(name, known, bestDistance);
        // The first candidate may lie exactly at the limit; after that only a strictly nearer one
        // replaces it, so a tie goes to the name listed first. The lowered bestDistance also
        // becomes the limit of the next comparison.
        if (distance <= bestDistance && (best.isEmpty() || distance < bestDistance)) {
            best = known;
            bestDistance = distance;
        }
    }
    return best;
}

QStringList KnownSectionNames()
{
    QStringList names;
    for (const KnownSettingSection &section : KnownSettings())
        names.append(section.Section);
    return names;
}

// The result points into the static table, so callers may keep it; null means the name is unknown.
const KnownSettingSection *FindKnownSection(const QString &name)
{
    for (const KnownSettingSection &section : KnownSettings())
        if (section.Section.compare(name, Qt::CaseInsensitive) == 0)
            return &section;
    return nullptr;
}

} // namespace

// The local static is built on the first call, which C++ makes safe between threads, and is const
// from then on.
const std::vector<KnownSettingSection> &KnownSettings()
{
    // Also the keys that are read and steer nothing, and those that are only kept: a user who sets one
    // is told in the README what it does, not that the program does not know it.
    static const std::vector<KnownSettingSection> kKnown = {
        {QStringLiteral("Browser"),
         {QStringLiteral("AutoStartCDP"), QStringLiteral("ChromePath"), QStringLiteral("ShowBrowserWindow"),
          QStringLiteral("ProfileDir"), QStringLiteral("HomePage"), QStringLiteral("Timeout"),
          QStringLiteral("DefaultSleep"), QStringLiteral("ReplyTimeout"), QStringLiteral("Quit"),
          QStringLiteral("LoadEndJS"), QStringLiteral("SaveLog"), QStringLiteral("MaxDownloadMB"),
          QStringLiteral("UserAgent"), QStringLiteral("Top"), QStringLiteral("Left"), QStringLiteral("Height"),
          QStringLiteral("Width"), QStringLiteral("Port"), QStringLiteral("ShowDevTools")}},
        {QStringLiteral("Bridge"), {QStringLiteral("AllowedOrigins")}},
        {QStringLiteral("HTTPServer"), {QStringLiteral("Bindings"), QStringLiteral("Port")}},
        {QStringLiteral("Archive"), {QStringLiteral("Password")}},
        {QStringLiteral("ChatGPT"), {QStringLiteral("apiKey"), QStringLiteral("model"), QStringLiteral("BaseUrl")}},
        {QStringLiteral("EDINET"),
         {QStringLiteral("BaseUrl"), QStringLiteral("DownloadBaseUrl"), QStringLiteral("SubscriptionKey"),
          QStringLiteral("PromptFile"), QStringLiteral("MaxDownloadMB"), QStringLiteral("MaxUnpackMB"),
          QStringLiteral("MaxHtmlMB")}},
        {QStringLiteral("database"),
         {QStringLiteral("HostName"), QStringLiteral("Database"), QStringLiteral("UserName"),
          QStringLiteral("Password")}},
        {QStringLiteral("Mail"),
         {QStringLiteral("StartHidden"), QStringLiteral("POPHost"), QStringLiteral("Port"), QStringLiteral("User"),
          QStringLiteral("Pass"), QStringLiteral("AutoCheck")}},
        {QStringLiteral("Position"),
         {QStringLiteral("Top"), QStringLiteral("Left"), QStringLiteral("Width"), QStringLiteral("Height")}},
        {QStringLiteral("HTML"),
         {QStringLiteral("RangeStart"), QStringLiteral("RangeEnd"), QStringLiteral("RowStart"),
          QStringLiteral("RowEnd"), QStringLiteral("ColStart"), QStringLiteral("ColEnd")}},
    };
    return kKnown;
}

QStringList UnreadSettingLines(const std::vector<IniLineSeen> &lines, const QString &fileName)
{
    using Kind = IniLineSeen::Kind;
    const QString at = fileName + QStringLiteral(": line ");
    QStringList said;
    // The section the key lines stand in now: null before any, or in one whose keys nobody reads.
    const KnownSettingSection *section = nullptr;
    // Tells the two meanings of a null `section` apart: before any header each key is reported,
    // while under an ignored header the keys are passed over silently.
    bool beforeAny = true;
    // The line of each known section's first header, and of the first of each of its keys.
    std::map<QString, int> firstSection;
    std::map<QString, int> firstKey;
    for (const IniLineSeen &line : lines) {
        const QString number = QString::number(line.number);
        if (line.kind == Kind::Section) {
            beforeAny = false;
            section = FindKnownSection(line.name);
            if (!section) {
                const QString close = CloseName(line.name, KnownSectionNames());
                said.append(
                    at + number + QStringLiteral(": [") + line.name +
                    QStringLiteral("] is not a section the program knows") +
                    (close.isEmpty() ? QString() : QStringLiteral(" (did you mean [") + close + QStringLiteral("]?)")) +
                    QStringLiteral("; its keys are ignored"));
                continue;
            }
            // Taken from the table's spelling, so [browser] and [BROWSER] count as the same
            // section.
            const QString id = section->Section.toLower();
            // The [HTML] reader takes every [HTML] section, the later key winning: nothing there is lost.
            if (const auto first = firstSection.find(id);
                first != firstSection.end() && section->Section != QLatin1String("HTML")) {
                said.append(at + number + QStringLiteral(": [") + section->Section +
                            QStringLiteral("] comes a second time; only the first, on line ") +
                            QString::number(first->second) +
                            QStringLiteral(", is read: the keys under this one are ignored"));
                // Null makes the keys below be skipped instead of being checked as repeats. The
                // map keeps its first entry, so a third header is also told the line of the first.
                section = nullptr;
                continue;
            }
            // emplace leaves an existing entry alone, so a repeated [HTML] does not move the
            // recorded line.
            firstSection.emplace(id, line.number);
            continue;
        }
        // Tested before the section checks, so such a line is reported even under a header whose
        // keys are ignored.
        if (line.kind == Kind::Other || (line.kind == Kind::Key && line.name.isEmpty())) {
            said.append(at + number +
                        QStringLiteral(": neither a [Section] line nor a Key=value line (nor a ; comment); it is "
                                       "ignored"));
            continue;
        }
        if (line.kind != Kind::Key)
            continue;
        if (beforeAny) {
            said.append(at + number + QStringLiteral(": ") + line.name +
                        QStringLiteral(" stands before any [Section]; it is ignored"));
            continue;
        }
        // The header's own message already covers these keys: ten keys under an unknown section
        // give one message, not eleven.
        if (!section)
            continue;
        // Only this section's keys are searched: HomePage under [Mail] is unknown, although
        // [Browser] has it.
        const auto known = std::find_if(section->Keys.cbegin(), section->Keys.cend(), [&](const QString &key) {
            return key.compare(line.name, Qt::CaseInsensitive) == 0;
        });
        if (known == section->Keys.cend()) {
            const QString close = CloseName(line.name, section->Keys);
            said.append(
                at + number + QStringLiteral(": [") + section->Section + QStringLiteral("] ") + line.name +
                QStringLiteral(" is not a setting the program knows") +
                (close.isEmpty() ? QString() : QStringLiteral(" (did you mean ") + close + QStringLiteral("?)")) +
                QStringLiteral("; it is ignored"));
            continue;
        }
        // The section is part of the id, so Port under [Browser] ("browser/port") and under
        // [HTTPServer] ("httpserver/port") are no repeat of each other.
        const QString id = section->Section.toLower() + u'/' + known->toLower();
        if (const auto first = firstKey.find(id);
            first != firstKey.end() && section->Section != QLatin1String("HTML")) {
            said.append(at + number + QStringLiteral(": [") + section->Section + QStringLiteral("] ") + *known +
                        QStringLiteral(" comes a second time in its section; only the first, on line ") +
                        QString::number(first->second) + QStringLiteral(", is read"));
            continue;
        }
        firstKey.emplace(id, line.number);
    }
    return said;
}
