// The token store's rules and the expansion of its tags.
#include "scripting/token_store.h"

#include <gtest/gtest.h>

// A name is stored only if it holds tok in lower case somewhere, yet an existing line is matched
// in any case: tok_A with 3 replaces the first line tok_a=1 and leaves the second, tok_a=2, alone.
// An empty value deletes a line that exists but appends tok_a= when there is none.
TEST(TokenStore, SetTokenRules)
{
    struct Case {
        const char *name;
        QStringList before;
        QString key;
        QString value;
        QStringList after;
    };
    const Case cases[] = {
        {"appends_new", {}, "tok_a", "1", {"tok_a=1"}},
        {"appends_empty_value", {}, "tok_a", "", {"tok_a="}},
        {"empty_value_deletes", {"x=1", "tok_a="}, "tok_a", "", {"x=1"}},
        {"replaces_first_with_new_spelling", {"tok_a=1", "tok_a=2"}, "tok_A", "3", {"tok_A=3", "tok_a=2"}},
        {"tok_anywhere", {}, "x_tok_y", "v", {"x_tok_y=v"}},
        {"upper_case_refused", {"tok_a=1"}, "TOK_A", "2", {"tok_a=1"}},
        {"capital_T_refused", {"tok_a=1"}, "Tok_a", "2", {"tok_a=1"}},
        {"plain_name_refused", {}, "price", "2", {}},
        {"value_with_equals", {}, "tok_q", "a=b", {"tok_q=a=b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList tokens = c.before;
        // The result is empty for refused names too, so only the list compared next shows whether
        // anything was stored.
        EXPECT_TRUE(SetToken(tokens, c.key, c.value).isEmpty());
        EXPECT_EQ(tokens, c.after);
    }
}

// The first equals sign ends the name, so tok_a=a=b gives a=b and the later TOK_A line is never
// reached. A missing name gives an empty text, the same as a token without a value.
TEST(TokenStore, GetTokenFindsTheFirstLineOfAnyCapitalisation)
{
    const QStringList tokens = {"noequals", "user=abc", "tok_a=a=b", "TOK_A=second", "tok_ab=long"};
    struct Case {
        const char *name;
        QString key;
        QString want;
    };
    const Case cases[] = {
        {"exact", "tok_a", "a=b"},
        {"other_case", "Tok_A", "a=b"},
        {"no_tok_rule", "user", "abc"},
        {"line_without_equals_never_found", "noequals", ""},
        {"prefix_is_not_a_match", "tok", ""},
        {"missing", "tok_z", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetToken(tokens, c.key), c.want);
    }
}

// Tags are replaced in a single pass: tok_tag yields the text <#tok_n>, which stays as it is, so a
// value cannot pull in another token.
TEST(TokenStore, ExpandTokenTags)
{
    const QStringList tokens = {"tok_color=red", "tok_n=3", "tok_tag=<#tok_n>", "tok=short", "user=bob"};
    struct Case {
        const char *name;
        QString text;
        QString want; // without the final CR LF
    };
    // The name stops at the first character it cannot hold: <#tok-a> looks up tok and finds
    // tok=short. A tag whose name has no line, such as tok_none, leaves nothing behind.
    const Case cases[] = {
        {"example", "Color <#tok_color>, count <#TOK_N><#tok_none>.", "Color red, count 3."},
        {"no_tag", "plain % & \" \\ text", "plain % & \" \\ text"},
        {"blanks_inside_tag", "[< #  tok_color >]", "[red]"},
        {"parameters_ignored", "[<#tok_color a=1 b=\"2\">]", "[red]"},
        {"any_name_looked_up", "<#user>", "bob"},
        {"hyphen_ends_the_name", "<#tok-a>", "short"},
        {"double_lt_not_a_tag", "<<#tok_color>", "<<#tok_color>"},
        {"blanks_after_lt_dropped", "a < b", "a <b"},
        {"html_kept", "<b>x</b>", "<b>x</b>"},
        {"value_not_expanded_again", "<#tok_tag>", "<#tok_n>"},
        {"line_breaks_kept", "a\r\n<#tok_n>\nb", "a\r\n3\nb"},
        {"non_ascii_kept", "日本<#tok_n>語", "日本3語"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A CR LF is added even where the text had no line break at its end.
        EXPECT_EQ(ExpandTokenTags(tokens, c.text), c.want + "\r\n");
    }
    // A tag that never ends swallows the rest, the final line break included.
    EXPECT_EQ(ExpandTokenTags(tokens, "x<#tok_n abc"), "x3");
    // No length limit for one long line.
    const QString longLine(5000, u'a');
    EXPECT_EQ(ExpandTokenTags(tokens, longLine + "<#tok_n>"), longLine + "3\r\n");
}
