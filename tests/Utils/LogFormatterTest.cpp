#include <gtest/gtest.h>

#include "Utils/QZLogFormatter.h"

using namespace korvel;

namespace {

struct DetailsCase {
    const char* name;
    Dict details;
    std::string expected;
};

TEST(LogFormatterDetails, Table) {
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
         "URL=/login,Params={\"password\":\"********\",\"username\":\"coach\"}"},
    };
    for (const auto& c : cases) { EXPECT_EQ(QZLogFormatter::stringForLogging(&c.details), c.expected) << c.name; }
    EXPECT_EQ(QZLogFormatter::stringForLogging(nullptr), "");
}

TEST(LogFormatterDetails, NoSecretReachesAnyForm) {
    Dict d{{"URL", "/sessions"}, {"Params", Dict{{"nested", Array{Dict{{"token", "abc123"}}}}}}};
    for (const auto& line : {logNetwork("Failed to log in", &d), logWorkflow("Login", &d)})
        EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
}

struct FormCase {
    std::string produced;
    std::string expected;
};

TEST(LogFormatterForms, Table) {
    Dict details{{"File", "a b.mov"}, {"Size", 10}};
    Dict empty;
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
    const std::string text = "Type=Workflow,Event=x,Details=[a=\"b c\"] \\n stays";
    EXPECT_EQ(QZLogFormatter::escapeLineBreaks(text), text);
    EXPECT_EQ(QZLogFormatter::escapeLineBreaks("a\r\nb\n"), "a\\r\\nb\\n");
}

}  // namespace
