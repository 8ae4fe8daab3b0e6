/*
 * Tests the page policy in three ways: which addresses a window may open and a page may load, the
 * exact directives of the content security policy, and where a meta tag carrying that policy is
 * put into an HTML answer. The address and head tests are tables walked in a loop, each row named
 * in the failure output. The policy test parses the policy string with a local helper into
 * directive names and sets of sources, so the order of directives and of their sources does not
 * matter, but a missing, extra or repeated directive fails.
 */
#include "shell/page_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace qm {
namespace {

// One address with its two expected answers, checked through navigation_allowed and
// subresource_allowed.
struct AddressCase {
    const char* url;
    bool navigation;   // may a window go there
    bool subresource;  // may a page load it
};

TEST(PagePolicy, OnlyTheOwnOriginAndThePagesOwnBlobsAndDataPass) {
    const AddressCase cases[] = {
        {"quillmark://localhost/list", true, true},
        {"quillmark://localhost/", true, true},
        {"QUILLMARK://LOCALHOST/settings", true, true},
        {"quillmark://localhost/assets/index.js?v=1#x", true, true},
        {"quillmark://localhost/__blob/0123abcd", true, true},
        {"quillmark://other/list", false, false},
        {"quillmark://user@localhost/list", false, false},
        {"quillmark://localhost:8080/list", false, false},
        {"quillmark:/list", false, false},
        {"file:///etc/shadow", false, false},
        {"file:///etc/", false, false},
        {"file://localhost/etc/passwd", false, false},
        {"http://127.0.0.1:8000/steal?x=1", false, false},
        {"https://quillmark.invalid/", false, false},
        {"ws://127.0.0.1:8000/", false, false},
        {"wss://example.com/", false, false},
        {"ftp://127.0.0.1/", false, false},
        {"blob:quillmark://localhost/6f1c2e84-0000-4000-8000-000000000000", false, true},
        {"blob:http://127.0.0.1:8000/6f1c2e84-0000-4000-8000-000000000000", false, false},
        {"blob:null/6f1c2e84-0000-4000-8000-000000000000", false, false},
        {"data:image/png;base64,iVBORw0KGgo=", false, true},
        {"data:text/html,<script>alert(1)</script>", false, true},
        {"filesystem:quillmark://localhost/temporary/x", false, false},
        {"about:blank", false, false},
        {"javascript:alert(1)", false, false},
        {"view-source:quillmark://localhost/list", false, false},
        {"chrome://gpu", false, false},
        {"qrc:/qtwebchannel/qwebchannel.js", false, false},
        {"", false, false},
    };
    for (const AddressCase& c : cases) {
        // The cases share one test, so the trace names the address whose check failed.
        SCOPED_TRACE(c.url);
        const QUrl url(QString::fromUtf8(c.url));
        EXPECT_EQ(navigation_allowed(url), c.navigation);
        EXPECT_EQ(subresource_allowed(url), c.subresource);
    }
}

// Splits the policy on ';' and each directive on single spaces, skipping empty words so blanks
// around ';' and repeated blanks do no harm. The first word is the name and the rest a set. For
// example, "default-src 'none'; img-src 'self' blob:" gives default-src {'none'} and img-src
// {'self', blob:}. A segment without words, such as after a trailing ';', is dropped.
std::map<std::string, std::set<std::string>> directives(const std::string& policy) {
    std::map<std::string, std::set<std::string>> parsed;
    size_t start = 0;
    while (start < policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string::npos) end = policy.size();
        std::string directive = policy.substr(start, end - start);
        std::set<std::string> words;
        std::string name;
        size_t at = 0;
        while (at < directive.size()) {
            const size_t space = directive.find(' ', at);
            const std::string word = directive.substr(at, space == std::string::npos ? std::string::npos : space - at);
            if (!word.empty()) (name.empty() ? (void)(name = word) : (void)words.insert(word));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        // Checked before storing, since assigning to the map would silently replace a directive
        // given twice.
        EXPECT_FALSE(parsed.count(name)) << "given twice: " << name;
        if (!name.empty()) parsed[name] = words;
        // At the last segment end equals the size, so start passes it and the loop ends.
        start = end + 1;
    }
    return parsed;
}

TEST(PagePolicy, TheContentSecurityPolicyAllowsOnlyWhatThePagesUse) {
    // Every source a page needs, from its own origin; no host anywhere, no
    // inline or evaluated script, nothing that frames, embeds or posts.
    const std::map<std::string, std::set<std::string>> expected{
        {"default-src", {"'none'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "blob:", "data:"}},
        {"font-src", {"'self'"}},
        {"connect-src", {"'self'", "blob:"}},
        {"worker-src", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"child-src", {"'none'"}},
        {"media-src", {"'none'"}},
        {"manifest-src", {"'none'"}},
        {"object-src", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"form-action", {"'none'"}},
    };
    // Comparing whole maps fails on any directive or source too many or too few.
    EXPECT_EQ(directives(content_security_policy().toStdString()), expected);
}

TEST(PagePolicy, ThePolicyLeadsTheDocumentsHead) {
    // The expected strings embed the same policy text, so each case tests only where the tag
    // lands.
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy().toStdString() + "\">";
    struct Case {
        const char* name;
        const char* html;
        std::string expected;
    };
    // The tag goes right after the first real head tag, found in any case and with attributes. A
    // header element does not count. Without a head the tag leads the document, and an empty
    // answer becomes the tag alone.
    const Case cases[] = {
        {"the entry document", "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><script src=\"/a.js\">",
         "<!doctype html><html lang=\"en\"><head>" + meta + "<meta charset=\"UTF-8\"><script src=\"/a.js\">"},
        {"a head with attributes, in capitals", "<HTML><HEAD id=\"h\">\n<title>x</title>",
         "<HTML><HEAD id=\"h\">" + meta + "\n<title>x</title>"},
        {"a header element is not the head", "<body><header>t</header><head></head>",
         "<body><header>t</header><head>" + meta + "</head>"},
        {"no head at all", "<div id=\"app\"></div>", meta + "<div id=\"app\"></div>"},
        {"an empty answer", "", meta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(with_content_security_policy(QByteArray(c.html)).toStdString(), c.expected);
    }
}

}  // namespace
}  // namespace qm
