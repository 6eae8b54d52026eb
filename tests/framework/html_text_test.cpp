/*
 * Checks the HTML text helpers by their exact output into a CTextBuffer. AppendSafeHTML lets
 * listed tags through, closes paired tags left open and escapes or drops everything else;
 * CheckSafe runs each of its cases in both modes. HTMLEncode, TextToHTML and HTMLDecodedLength are
 * each checked against small tables of inputs.
 */
#include "framework/html_text.h"

#include "eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Null single and paired lists select the filter's default tags; going by the cases, b, i, a and
// font get closers appended, while p and img do not.
std::string Safe(const char* text, bool escapeUnknown, const char* const* single = nullptr,
                 const char* const* paired = nullptr)
{
    // A large grow step, so that the time measured below is the filter's own.
    CTextBuffer out(64, 1 << 20);
    AppendSafeHTML(&out, text, escapeUnknown, single, paired);
    return out.ToString();
}

// One input with its expected output in both modes of escapeUnknown.
struct SafeCase {
    const char* text;
    const char* escaped; // with escapeUnknown
    const char* dropped; // without
};

// Each failure names the input and the mode, since one input is checked twice.
void CheckSafe(const SafeCase* cases, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(Safe(cases[i].text, true), cases[i].escaped) << "'" << cases[i].text << "' escaping";
        EXPECT_EQ(Safe(cases[i].text, false), cases[i].dropped) << "'" << cases[i].text << "' dropping";
    }
}

} // namespace

TEST(AppendSafeHTML, LetsListedTagsThrough)
{
    // Open paired tags are closed in upper case in the order they were opened, as in "</B></I>",
    // and "<b><B></b>" gets one "</B>" for its one unclosed open. When dropping, text from an
    // unmatched '<' to the end is lost ("a < b" becomes "a "). An entity name of 16 characters is
    // kept, while 17 characters or a blank escape the '&'.
    static const SafeCase cases[] = {
        {"x <b>bold <i>it", "x <b>bold <i>it</B></I>", "x <b>bold <i>it</B></I>"},
        {"<i>a<b>b", "<i>a<b>b</B></I>", "<i>a<b>b</B></I>"},
        {"<p>", "<p>", "<p>"},
        {"</p>", "&lt;/p&gt;", ""},
        {"<script>", "&lt;script&gt;", ""},
        {"AT&T", "AT&amp;T", "AT&amp;T"},
        {"&nbsp;", "&nbsp;", "&nbsp;"},
        {"a < b", "a &lt; b", "a "},
        {"say \"hi\" > 2", "say &quot;hi&quot; &gt; 2", "say &quot;hi&quot; &gt; 2"},
        {"<b>x</b>", "<b>x</b>", "<b>x</b>"},
        {"</b>x", "</b>x", "</b>x"},
        {"<b><B></b>", "<b><B></b></B>", "<b><B></b></B>"},
        {"<Font Color=red\nsize=2>x</FONT>", "<Font Color=red\nsize=2>x</FONT>", "<Font Color=red\nsize=2>x</FONT>"},
        {"<a href=\"a.htm?x=1&y=2\" title='t'>", "<a href=\"a.htm?x=1&y=2\" title='t'></A>",
         "<a href=\"a.htm?x=1&y=2\" title='t'></A>"},
        {"<b\n>", "&lt;b\n&gt;", ""},
        {"<x<b>>", "&lt;x<b>&gt;</B>", "&gt;"},
        {"&0123456789abcdef;", "&0123456789abcdef;", "&0123456789abcdef;"},
        {"&0123456789abcdefg;", "&amp;0123456789abcdefg;", "&amp;0123456789abcdefg;"},
        {"&a b;", "&amp;a b;", "&amp;a b;"},
        {"&\"x;", "&&quot;x;", "&&quot;x;"},
        {"tail &", "tail &amp;", "tail &amp;"},
        {"", "", ""},
    };
    CheckSafe(cases, std::size(cases));
}

// Custom lists replace the defaults, so b becomes unknown there; "<x><z><y>" gets "</Y></Z>",
// closers for the paired tags in opening order.
TEST(AppendSafeHTML, CustomListsAndNullText)
{
    static const char* const single[] = {"X", nullptr};
    static const char* const paired[] = {"Y", "Z", nullptr};
    EXPECT_EQ(Safe("<x><z><y><b>", true, single, paired), "<x><z><y>&lt;b&gt;</Y></Z>");
    EXPECT_EQ(Safe("<x><z><y><b>", false, single, paired), "<x><z><y></Y></Z>");

    CTextBuffer out;
    out.Append("kept");
    // Null text appends nothing and leaves the buffer's earlier content.
    AppendSafeHTML(&out, static_cast<const char*>(nullptr), true);
    EXPECT_EQ(out.ToString(), "kept");
    AppendSafeHTML(&out, "<b>", true);
    EXPECT_EQ(out.ToString(), "kept<b></B>");
}

TEST(AppendSafeHTML, DropsScriptAttributesOfAllowedTags)
{
    // Attributes starting with "on" in any case are removed, and so are href or src values that
    // begin with a script scheme once blanks, control characters and character references are
    // undone; an attribute whose quote never closes is removed entirely.
    static const SafeCase cases[] = {
        {"<img src=x onerror=alert(1)>", "<img src=x>", "<img src=x>"},
        {"<b onclick=\"alert(1)\">x</b>", "<b>x</b>", "<b>x</b>"},
        {"<b ONCLICK='x'>", "<b></B>", "<b></B>"},
        {"<a title=\"t\" onmouseover = \"y\" href=z>", "<a title=\"t\" href=z></A>", "<a title=\"t\" href=z></A>"},
        {"<a onclick=1 onmouseover=2>", "<a></A>", "<a></A>"},
        {"<img src=\"x\"\nonerror=alert(1)>", "<img src=\"x\">", "<img src=\"x\">"},
        {"<img src=x\tOnError=alert(1)>", "<img src=x>", "<img src=x>"},
        {"<img src=\"x\"onerror=y>", "<img src=\"x\">", "<img src=\"x\">"},
        {"<img src=\"x\"/onerror=y>", "<img src=\"x\"/>", "<img src=\"x\"/>"},
        {"</b onclick=x>", "</b>", "</b>"},
        {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>", "<a>x</a>"},
        {"<a href=' JaVaScRiPt:alert(1)'>", "<a></A>", "<a></A>"},
        {"<a href=\"java\tscr\nipt:x\">", "<a></A>", "<a></A>"},
        {"<a href=\"\x01javascript:x\">", "<a></A>", "<a></A>"},
        {"<a href=vbscript:msgbox>", "<a></A>", "<a></A>"},
        {"<a href=\"&#106;avascript:x\">", "<a></A>", "<a></A>"},
        {"<a href=\"&#x6A;avascript:x\">", "<a></A>", "<a></A>"},
        {"<a href=\"&#0000106avascript:x\">", "<a></A>", "<a></A>"},
        {"<a href=\"javascript&colon;x\">", "<a></A>", "<a></A>"},
        {"<a href=\"java&Tab;script:x\">", "<a></A>", "<a></A>"},
        {"<img src = \"javascript:x\" alt=1>", "<img alt=1>", "<img alt=1>"},
        // The browser would carry an unclosed quote past our '>' into the next tag.
        {"<img title=\"> <img src=x onerror=alert(1) x=\"y\">", "<img> <img src=x x=\"y\">",
         "<img> <img src=x x=\"y\">"},
        {"<a href='x>", "<a></A>", "<a></A>"},
        // Dropping an attribute never joins its neighbours into a new value.
        {"<a href=javascript onclick=\"\":alert(1)>", "<a href=javascript :alert(1)></A>",
         "<a href=javascript :alert(1)></A>"},
        // A '<' inside a kept tag never reaches the page raw.
        {"</A x<script>", "</A x&lt;script>", "</A x&lt;script>"},
        {"<b x=<script y=1>", "<b x=&lt;script y=1></B>", "<b x=&lt;script y=1></B>"},
    };
    CheckSafe(cases, std::size(cases));
}

TEST(AppendSafeHTML, KeepsHarmlessAttributes)
{
    // A scheme counts only at the start of a value, so "/javascript:x" and "on" or "javascript:"
    // inside other values are kept, while the last case is still removed.
    static const SafeCase cases[] = {
        {"<a href=\"http://example.test/on\">", "<a href=\"http://example.test/on\"></A>",
         "<a href=\"http://example.test/on\"></A>"},
        {"<a href=\"/javascript:x\">", "<a href=\"/javascript:x\"></A>", "<a href=\"/javascript:x\"></A>"},
        {"<a data-x=\"onclick\" title='see javascript:'>", "<a data-x=\"onclick\" title='see javascript:'></A>",
         "<a data-x=\"onclick\" title='see javascript:'></A>"},
        // An unquoted value runs to the next blank, '/' included.
        {"<img src=x/onerror=y>", "<img src=x/onerror=y>", "<img src=x/onerror=y>"},
        {"<font color=red size=+1>", "<font color=red size=+1></FONT>", "<font color=red size=+1></FONT>"},
        {"<a  href=x  >", "<a  href=x  ></A>", "<a  href=x  ></A>"},
        // Blanks inside a scheme are ignored before the check, so this counts as one.
        {"<a href=\"java script:x\" >", "<a ></A>", "<a ></A>"},
    };
    CheckSafe(cases, std::size(cases));
}

// Each '<' becomes "&lt;": 1000000 brackets give 4000000 bytes. In longName the 500000 b's form
// one unknown tag, escaped, giving 500000*4 + 500000 + 4 for the final "&gt;".
TEST(AppendSafeHTML, ManyOpenBracketsStayLinear)
{
    std::string brackets(1000000, '<');
    std::string longName = std::string(500000, '<') + std::string(500000, 'b') + ">";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Safe(brackets.c_str(), true).size(), brackets.size() * 4);
    EXPECT_EQ(Safe(brackets.c_str(), false), "");
    EXPECT_EQ(Safe(longName.c_str(), true).size(), 500000 * 4 + 500000 + 4);
    // A quadratic walk takes minutes; a loaded machine stretches a linear one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(UnderLoadMs(2000)));
}

// Only the four characters change; an existing entity is escaped again ("a&amp;" gives
// "a&amp;amp;"), and other bytes and newlines pass through unchanged.
TEST(HTMLEncode, EscapesTheFourCharacters)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"\"&<>", "&quot;&amp;&lt;&gt;"},
        {"a&amp;", "a&amp;amp;"},
        {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
        {"plain \xE9 text\n", "plain \xE9 text\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        CTextBuffer out;
        out.Append("[");
        HTMLEncode(&out, c.text);
        EXPECT_EQ(out.ToString(), std::string("[") + c.expected);
    }
    CTextBuffer out;
    HTMLEncode(&out, static_cast<const char*>(nullptr));
    // Null text appends nothing, so the fresh buffer stays empty.
    EXPECT_EQ(out.GetLength(), 0);
}

// "\r\n" and a lone "\r" each become <P> and a lone "\n" becomes <BR>, so "\r\r\n" gives two <P>.
TEST(TextToHTML, LineEndsAndEscapes)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a\r\nb\nc\rd", "a<P>b<BR>c<P>d"},
        {"\n\n", "<BR><BR>"},
        {"\r\r\n", "<P><P>"},
        {"\n\r", "<BR><P>"},
        {"x<y & \"z\"\r", "x&lt;y &amp; &quot;z&quot;<P>"},
    };
    for (const Case& c : cases) {
        CTextBuffer out;
        TextToHTML(&out, c.text);
        EXPECT_EQ(out.ToString(), c.expected) << c.text;
    }
}

// A tag counts nothing, and so does an unclosed one ("ab<c" is 2). An entity ended by ';' with up
// to 9 name characters counts one ("&abcdefghi;" is 1), but with 10 every character counts (12). A
// lone '&' counts as one.
TEST(HTMLDecodedLength, CountsVisibleCharacters)
{
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"<b>x&amp;y</b>", 3}, {"a & b", 5},  {"", 0},           {"ab<c", 2},         {"<>", 0},
        {"&abcdefghi;", 1},    {"&abcdefghij;", 12}, {"&;x", 2}, {"a&b", 3},          {"x&", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HTMLDecodedLength(c.text), c.expected) << c.text;
}
