#include "ai/disclosure_text.h"

#include <algorithm>
#include <string_view>

// HtmlToText is a chain of text rules, each applied to the whole result of the one before (scripts,
// styles, line-ending tags, other tags, entities, blanks). Written as regular expressions over copies of
// the text it cost half a second per megabyte and several copies of the document; here each rule is one
// pass over a single buffer that only shrinks, so the work is linear and the text is never copied.
// Where rules interact (a tag that a removed script joins together, a line break inside a closing tag),
// the passes keep the outcome of running them one after the other.

namespace {

using Char = char16_t;

// ASCII letters without regard to case, as the case-insensitive rules always compared them: Unicode case
// folding also takes U+017F (long s) to "s" and U+212A (Kelvin sign) to "k".
Char Fold(Char c)
{
    if (c >= u'A' && c <= u'Z')
        return static_cast<Char>(c + (u'a' - u'A'));
    if (c == 0x017F)
        return u's';
    if (c == 0x212A)
        return u'k';
    return c;
}

// True when `word` (lower-case ASCII) stands at `p`, without regard to case.
bool WordAt(const Char *p, const Char *end, std::string_view word)
{
    if (static_cast<size_t>(end - p) < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (Fold(p[i]) != static_cast<Char>(word[i]))
            return false;
    }
    return true;
}

// The blanks of the rules' "\s": space, tab, LF, VT, FF, CR.
bool IsBlank(Char c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

const Char *Find(const Char *from, const Char *end, Char c) { return std::find(from, end, c); }

// Moves [from, to) down to `out`; returns the new write position.
Char *Keep(Char *out, const Char *from, const Char *to)
{
    if (out != from)
        std::copy(from, to, out);
    return out + (to - from);
}

// The first "</name>" at or after `from`, or `end`.
const Char *FindClosing(const Char *from, const Char *end, std::string_view name)
{
    for (const Char *p = Find(from, end, u'<'); p != end; p = Find(p + 1, end, u'<')) {
        if (p + 1 < end && p[1] == u'/' && WordAt(p + 2, end, name) && p + 2 + name.size() < end &&
            p[2 + name.size()] == u'>')
            return p;
    }
    return end;
}

// Each "<name...>...</name>" (the first ">" after the name, then the first closing tag) becomes one LF.
Char *DropElements(Char *begin, Char *end, std::string_view name)
{
    Char *out = begin;
    const Char *in = begin;
    bool noMore = false; // nothing further can be closed: every later opening stays as it is
    while (in < end) {
        const Char *lt = Find(in, end, u'<');
        out = Keep(out, in, lt);
        in = lt;
        if (lt == end)
            break;
        if (!noMore && WordAt(lt + 1, end, name)) {
            const Char *gt = Find(lt + 1 + name.size(), end, u'>');
            const Char *close = gt == end ? end : FindClosing(gt + 1, end, name);
            if (close == end) {
                noMore = true;
            } else {
                *out++ = u'\n';
                in = close + name.size() + 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    return out;
}

// "<br>", "<hr/>", "< BR />": the length of such a tag at `p` (a "<"), else 0.
size_t BreakTagAt(const Char *p, const Char *end)
{
    const Char *q = p + 1;
    while (q < end && IsBlank(*q))
        ++q;
    if (!WordAt(q, end, "br") && !WordAt(q, end, "hr"))
        return 0;
    q += 2;
    while (q < end && IsBlank(*q))
        ++q;
    if (q < end && *q == u'/' && q + 1 < end && q[1] == u'>')
        ++q;
    return q < end && *q == u'>' ? static_cast<size_t>(q + 1 - p) : 0;
}

constexpr std::string_view kBlockNames[] = {"p",     "div",   "li",    "tr",      "h1",     "h2",     "h3",
                                            "h4",    "h5",    "h6",    "section", "header", "footer", "article",
                                            "table", "thead", "tbody", "tfoot",   "th",     "td"};

// "</p>", "</ td>": the length of a closing tag that ends a line at `p` (a "<"), else 0. Blanks after
// the slash may include break tags, which have become line breaks by the time closing tags are read.
size_t BlockEndAt(const Char *p, const Char *end)
{
    if (p + 1 >= end || p[1] != u'/')
        return 0;
    const Char *q = p + 2;
    for (;;) {
        if (q < end && IsBlank(*q)) {
            ++q;
        } else if (q < end && *q == u'<' && BreakTagAt(q, end) != 0) {
            q += BreakTagAt(q, end);
        } else {
            break;
        }
    }
    for (const std::string_view name : kBlockNames) {
        if (WordAt(q, end, name) && q + name.size() < end && q[name.size()] == u'>')
            return static_cast<size_t>(q + name.size() + 1 - p);
    }
    return 0;
}

size_t LineTagAt(const Char *p, const Char *end)
{
    const size_t brk = BreakTagAt(p, end);
    return brk ? brk : BlockEndAt(p, end);
}

// Line-ending tags become LF; every other tag ("<", at least one character, the next ">") goes.
Char *DropTags(Char *begin, Char *end)
{
    Char *out = begin;
    const Char *in = begin;
    bool noMore = false; // no ">" is left: every later "<" that is no line tag stays
    while (in < end) {
        const Char *lt = Find(in, end, u'<');
        out = Keep(out, in, lt);
        in = lt;
        if (lt == end)
            break;
        if (const size_t line = LineTagAt(lt, end)) {
            *out++ = u'\n';
            in = lt + line;
            continue;
        }
        if (!noMore && lt + 1 < end && lt[1] != u'>') {
            // A line tag inside this tag was already a line break, and its ">" no longer ends anything.
            const Char *q = lt + 1;
            while (q < end && *q != u'>') {
                const size_t line = *q == u'<' ? LineTagAt(q, end) : 0;
                q += line ? line : 1;
            }
            if (q < end) {
                in = q + 1;
                continue;
            }
            noMore = true;
        }
        *out++ = *in++;
    }
    return out;
}

struct Entity {
    std::string_view Name; // after "&", ";" included
    Char Text;
};
constexpr Entity kEntities[] = {{"nbsp;", u' '}, {"amp;", u'&'},  {"lt;", u'<'},
                                {"gt;", u'>'},   {"quot;", u'"'}, {"#39;", u'\''}};

// The common entities, each decoded once: "&amp;lt;" is "&lt;".
Char *DecodeEntities(Char *begin, Char *end)
{
    Char *out = begin;
    const Char *in = begin;
    while (in < end) {
        const Char *amp = Find(in, end, u'&');
        out = Keep(out, in, amp);
        in = amp;
        if (amp == end)
            break;
        const Entity *found = nullptr;
        for (const Entity &entity : kEntities) {
            if (WordAt(amp + 1, end, entity.Name)) {
                found = &entity;
                break;
            }
        }
        if (found) {
            *out++ = found->Text;
            in = amp + 1 + found->Name.size();
        } else {
            *out++ = *in++;
        }
    }
    return out;
}

// Blanks that fold into one space: space, tab, CR, FF, no-break space, ideographic space.
bool IsFoldedBlank(Char c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\f' || c == 0x00A0 || c == 0x3000; }

// Runs of folded blanks become one space; then where a run of blanks holds two or more LFs, everything
// from its first LF to its last becomes one LF.
Char *FoldBlanks(Char *begin, Char *end)
{
    Char *out = begin;
    const Char *in = begin;
    while (in < end) {
        if (!IsFoldedBlank(*in) && *in != u'\n' && *in != u'\v') {
            *out++ = *in++;
            continue;
        }
        // One run of blanks, folded in place, then its line breaks joined.
        Char *run = out;
        while (in < end && (IsFoldedBlank(*in) || *in == u'\n' || *in == u'\v')) {
            if (IsFoldedBlank(*in)) {
                *out++ = u' ';
                while (in < end && IsFoldedBlank(*in))
                    ++in;
            } else {
                *out++ = *in++;
            }
        }
        Char *firstLf = std::find(run, out, u'\n');
        if (firstLf == out)
            continue;
        Char *lastLf = out - 1;
        while (*lastLf != u'\n')
            --lastLf;
        if (lastLf != firstLf)
            out = Keep(firstLf + 1, lastLf + 1, out);
    }
    return out;
}

} // namespace

QString HtmlToText(QString html)
{
    // The text is worked on in place: one buffer, which each pass only shortens.
    Char *begin = reinterpret_cast<Char *>(html.data());
    Char *end = begin + html.size();
    end = DropElements(begin, end, "script");
    end = DropElements(begin, end, "style");
    end = DropTags(begin, end);
    end = DecodeEntities(begin, end);
    end = FoldBlanks(begin, end);
    while (end > begin && end[-1] <= u' ')
        --end;
    const Char *first = begin;
    while (first < end && *first <= u' ')
        ++first;
    html.truncate(end - begin);
    html.remove(0, first - begin);
    html.squeeze();
    return html;
}
