/*
 * Pins down the text that a log message's details turn into: when values are quoted, how line
 * breaks are escaped, which secrets are masked, and how four message forms wrap the result. Tables
 * pair an input with its expected text, so a new rule can be covered by adding a row.
 * stringForLogging is tested alone first, then through the form functions, and formatLine is run
 * at the end on a message that never went through either. Where the look of the mask doesn't
 * matter, the tests just search the text for the secret.
 */
#include <gtest/gtest.h>

#include "Utils/QZLogFormatter.h"

using namespace korvel;

namespace {

struct DetailsCase {
    const char* name;
    Dict details;
    std::string expected;
};

// Quoting is triggered by blanks, Unicode ones included, and by line breaks: the CR row has no
// blank, yet its value is quoted and the break is spelled out. A tab also brings quotes but stays
// a raw tab. Quotes inside a value are left alone, so the output can't always be split back into
// keys and values.
TEST(LogFormatterDetails, Table) {
    // Some literals are cut in two because a hex escape swallows every hex digit that follows:
    // \xA0 directly before b would be read as the single escape \xA0b. The mask has eight stars
    // whatever the length of the secret, for "s" as for "hunter2".
    const std::vector<DetailsCase> cases = {
        {"empty", Dict{}, ""},
        {"plain value stays unquoted", Dict{{"File", "a.mov"}}, "File=a.mov"},
        {"blank gets quotes", Dict{{"File", "a b.mov"}}, "File=\"a b.mov\""},
        {"tab gets quotes", Dict{{"File", "a\tb"}}, "File=\"a\tb\""},
        {"no-break space gets quotes",
         Dict{{"File", "a\xC2\xA0"
                       "b"}},
         "File=\"a\xC2\xA0"
         "b\""},
        {"ideographic space gets quotes",
         Dict{{"File", "a\xE3\x80\x80"
                       "b"}},
         "File=\"a\xE3\x80\x80"
         "b\""},
        {"other UTF-8 stays as is", Dict{{"File", "Ärger.mov"}}, "File=Ärger.mov"},
        {"dictionary order, no blanks", Dict{{"b", 1}, {"a", 2}, {"c", "x"}}, "b=1,a=2,c=x"},
        {"numbers as plain decimals", Dict{{"Count", 3}, {"Ratio", 0.5}, {"Big", 18446744073709551615ull}},
         "Count=3,Ratio=0.5,Big=18446744073709551615"},
        {"quotes inside are not escaped", Dict{{"Error", "say \"hi\" now"}}, "Error=\"say \"hi\" now\""},
        {"nested key=value text unchanged", Dict{{"Project", "Clips=3,Duration=12.50"}},
         "Project=Clips=3,Duration=12.50"},
        {"nested key=value text with blank quoted", Dict{{"Project", "Name=Game one,Clips=3"}},
         "Project=\"Name=Game one,Clips=3\""},
        {"LF escaped and quoted", Dict{{"Error", "bad\nINFO forged"}}, "Error=\"bad\\nINFO forged\""},
        {"CR escaped and quoted", Dict{{"Error", "a\rb"}}, "Error=\"a\\rb\""},
        {"line break in a key escaped", Dict{{"a\nb", "x"}}, "a\\nb=x"},
        {"password masked", Dict{{"username", "coach"}, {"password", "hunter2"}}, "username=coach,password=********"},
        {"every secret key masked",
         Dict{{"secretKey", "s"}, {"sessionToken", "t"}, {"token", "u"}, {"Authorization", "Bearer abc"}},
         "secretKey=********,sessionToken=********,token=********,Authorization=********"},
        {"mask ignores key case", Dict{{"Password", "x"}, {"authorization", "y"}},
         "Password=********,authorization=********"},
        {"similar key not masked", Dict{{"tokens", 3}, {"passwordHint", "dog"}}, "tokens=3,passwordHint=dog"},
        {"secrets in nested parameters masked",
         Dict{{"URL", "/login"}, {"Params", Dict{{"username", "coach"}, {"password", "hunter2"}}}},
         R"(URL=/login,Params={"username":"coach","password":"********"})"},
    };
    for (const auto& c : cases) { EXPECT_EQ(QZLogFormatter::stringForLogging(&c.details), c.expected) << c.name; }
    EXPECT_EQ(QZLogFormatter::stringForLogging(nullptr), "");
}

// The token sits below a dictionary, an array and another dictionary, so masking has to reach
// through both kinds of container. Searching for the bare value keeps the test valid if the mask's
// look changes.
TEST(LogFormatterDetails, NoSecretReachesAnyForm) {
    Dict d{{"URL", "/sessions"}, {"Params", Dict{{"nested", Array{Dict{{"token", "abc123"}}}}}}};
    for (const auto& line : {logNetwork("Failed to log in", &d), logWorkflow("Login", &d)})
        EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
}

struct FormCase {
    std::string produced;
    std::string expected;
};

// Null and empty details both print as (null) here, although stringForLogging gives an empty text
// for them. The rows mix pointer and reference arguments so that both ways of calling are covered.
TEST(LogFormatterForms, Table) {
    Dict details{{"File", "a b.mov"}, {"Size", 10}};
    Dict empty;
    // The form functions run while this table is being built; the loop below only compares
    // finished strings.
    const std::vector<FormCase> cases = {
        {logWorkflow("AppStart", &details), "Type=Workflow,Event=AppStart,Details=[File=\"a b.mov\",Size=10]"},
        {logNetwork("Failed to load teams", details),
         "Type=Network,Message=Failed to load teams,Details=[File=\"a b.mov\",Size=10]"},
        {logVideoPipeline("Encode", &details), "Type=VideoPipeline,Message=Encode,Details=[File=\"a b.mov\",Size=10]"},
        {logDiskIO("Copy", &details), "Type=DiskIO,Message=Copy,Details=[File=\"a b.mov\",Size=10]"},
        {logWorkflow("Quit", nullptr), "Type=Workflow,Event=Quit,Details=[(null)]"},
        {logNetwork("Offline", &empty), "Type=Network,Message=Offline,Details=[(null)]"},
        {logVideoPipeline("Scan", nullptr), "Type=VideoPipeline,Message=Scan,Details=[(null)]"},
        {logDiskIO("Eject", empty), "Type=DiskIO,Message=Eject,Details=[(null)]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.produced, c.expected);
}

TEST(LogFormatterEscape, WellFormedTextIsUntouched) {
    // Holds a backslash and an n as two characters, not a line break. Backslashes themselves
    // aren't escaped, so text that was escaped once passes through again unchanged.
    const std::string text = "Type=Workflow,Event=x,Details=[a=\"b c\"] \\n stays";
    EXPECT_EQ(QZLogFormatter::escapeLineBreaks(text), text);
    // CR and LF are replaced one by one, so a CRLF pair becomes two visible escapes rather than
    // one.
    EXPECT_EQ(QZLogFormatter::escapeLineBreaks("a\r\nb\n"), "a\\r\\nb\\n");
}

}  // namespace

// Here secrets hide inside values as well: in a URL query, in JSON text and in header lines. The
// Cookie row needs the mask to run past the semicolon, since b=2 must vanish too, but to stop at
// the line's end, since the Accept line must survive. In the last row "token expired" stays
// because no separator follows the word.
TEST(LogFormatterDetails, SecretsAreMaskedByNameAnywhereInAValue) {
    struct Case {
        const char* name;
        Dict details;
        std::vector<std::string> secrets;  // none may appear
        std::vector<std::string> kept;     // all must appear
    } cases[] = {
        {"header and cookie keys in any case",
         Dict{{"KORVEL-AUTHTOKEN", "t0k"},
              {"accessToken", "a1"},
              {"cookie", "korvel_session=s1"},
              {"Set-Cookie", "korvel_session=s2; Path=/"},
              {"X-Amz-Security-Token", "st"}},
         {"t0k", "a1", "s1", "s2", "st"},
         {"KORVEL-AUTHTOKEN=", "Set-Cookie="}},
        {"signed URL query",
         Dict{{"URL", "https://b.s3.example/k.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA1%2F2026"
                      "&X-Amz-Signature=f00d&x-amz-security-token=sess&partNumber=3"}},
         {"AKIA1", "f00d", "sess"},
         {"X-Amz-Algorithm=AWS4-HMAC-SHA256", "partNumber=3", "X-Amz-Signature="}},
        {"reply logged as JSON text",
         Dict{{"Reply",
               R"({"success":true,"accessKey":"AK","secretKey":"S3CR","sessionToken": "T\"OK","bucket":"b1"})"}},
         {"S3CR", "AK\"", "T\\\"OK"},
         {"\"bucket\":\"b1\"", "\"success\":true"}},
        {"header lines in text",
         Dict{{"Sent", "Cookie: a=1; b=2\r\nAuthorization: Bearer zz\r\nAccept: */*"}},
         {"a=1", "b=2", "Bearer zz"},
         {"Accept: */*"}},
        {"words that only look alike",
         Dict{{"Note", "tokens=3 passwordHint=dog token expired"}},
         {},
         {"tokens=3", "passwordHint=dog", "token expired"}},
    };
    for (const auto& c : cases) {
        std::string line = logNetwork("Reply", c.details);
        // The search covers the whole line, fixed parts included, so a new secret must not be a
        // piece of "Type=Network,Message=Reply" or of a key name in its row.
        for (const auto& s : c.secrets) EXPECT_EQ(line.find(s), std::string::npos) << c.name << ": " << line;
        for (const auto& k : c.kept) EXPECT_NE(line.find(k), std::string::npos) << c.name << ": " << line;
    }
}

TEST(LogFormatterDetails, ValuesCannotDriveTheTerminalOrThrow) {
    // File mixes color, clear-screen and window-title sequences, a backspace, and the control
    // character U+009B written as \xc2\x9b. The other two entries hold bytes that aren't valid
    // UTF-8, one of them in a nested dictionary, which is written out as JSON text.
    Dict d{{"File", "a\x1b[2J\x1b]0;title\x07"
                    "b\x1b[31mc\x08\xc2\x9b"
                    "1m.mov"},
           {"Latin1", "caf\xe9"},
           {"Params", Dict{{"name", "\xff\xfe"}}}};
    std::string text;
    ASSERT_NO_THROW(text = QZLogFormatter::stringForLogging(d));
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x08'), std::string::npos) << text;
    // Whole sequences must go, not just their escape byte: dropping only \x1b would leave remains
    // such as [2J between a and b.
    EXPECT_NE(text.find("File=abc.mov"), std::string::npos) << text;
    // The lone byte \xe9 is replaced by U+FFFD, whose UTF-8 form is ef bf bd.
    EXPECT_NE(text.find("Latin1=caf\xef\xbf\xbd"), std::string::npos) << text;
    EXPECT_TRUE(isValidUtf8(text)) << text;

    QZLogFormatter formatter([] { return LogContext{}; });
    LogMessage m;
    // This text never passes through stringForLogging, so formatLine has to clean the message
    // itself.
    m.message = "open \x1b[1mfile\x1b[0m \xff";
    std::string line = formatter.formatLine(m);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_TRUE(isValidUtf8(line));
}
