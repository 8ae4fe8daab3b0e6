/*
 * Tests three things: the switch string handed to the web engine, ScopedEnv, and the choice to
 * leave the GL stack out for software drawing. The user's switches come first with spaces tidied,
 * and ours are added only where the user named no switch of that name, with or without a value.
 * EnvFixture sets or clears environment variables for a case and puts back their earlier state, so
 * cases do not see each other's settings.
 */
#include "shell/web_engine_switches.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm {
namespace {

// One run of web_engine_switches: the user's switch text, the sandbox flag passed in, and the
// exact result.
struct SwitchCase {
    const char* name;
    const char* user;
    bool sandbox_disabled;
    QByteArray expected;
};

// The two that shut WebRTC's sockets: every case gets them unless the user names them.
const QByteArray kNoWebrtc =
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp --host-resolver-rules=\"MAP * ~NOTFOUND\"";

TEST(WebEngineSwitches, AddOursAfterTheUsersAndNeverOverrideTheirs) {
    // --no-zygote follows whenever the sandbox is off, whether by the flag or by the user's own
    // --no-sandbox. In the quoted case the user's --host-resolver-rules keeps its blanks and
    // stands in for ours, yet the WebRTC policy switch is still added.
    const SwitchCase cases[] = {
        {"nothing set, sandboxed", "", false, "--process-per-site " + kNoWebrtc},
        {"nothing set, no sandbox", "", true, "--process-per-site --no-zygote " + kNoWebrtc},
        {"the user's --no-sandbox counts as no sandbox", "--no-sandbox", false,
         "--no-sandbox --process-per-site --no-zygote " + kNoWebrtc},
        {"the user's come first, spaces tidied", "  --disable-gpu   --lang=de ", true,
         "--disable-gpu --lang=de --process-per-site --no-zygote " + kNoWebrtc},
        {"a switch the user names is left to the user", "--process-per-site --no-zygote", true,
         "--process-per-site --no-zygote " + kNoWebrtc},
        {"named with a value", "--process-per-site=1", false, "--process-per-site=1 " + kNoWebrtc},
        {"another process model of the user's stays", "--single-process", false,
         "--single-process --process-per-site " + kNoWebrtc},
        {"a quoted value keeps its blanks and counts as one switch",
         "--host-resolver-rules=\"MAP  a.test   127.0.0.1\" --lang=de", false,
         "--host-resolver-rules=\"MAP  a.test   127.0.0.1\" --lang=de --process-per-site "
         "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"},
        {"the user's own WebRTC policy", "--force-webrtc-ip-handling-policy=default", false,
         "--force-webrtc-ip-handling-policy=default --process-per-site --host-resolver-rules=\"MAP * ~NOTFOUND\""},
    };
    for (const SwitchCase& c : cases) EXPECT_EQ(web_engine_switches(c.user, c.sandbox_disabled), c.expected) << c.name;
}

// Feeding the result back in adds nothing, since every switch it added is now named by the "user".
TEST(WebEngineSwitches, ARestartedInstanceGetsTheSameSwitches) {
    for (const bool sandbox_disabled : {false, true}) {
        const QByteArray once = web_engine_switches("--disable-gpu", sandbox_disabled);
        EXPECT_EQ(web_engine_switches(once, sandbox_disabled), once);
    }
}

// Sets (or with nullptr unsets) a variable for one test and restores it.
class EnvFixture {
public:
    // The earlier value is kept only if the variable was set, so a variable set to empty is told
    // apart from one that was absent.
    EnvFixture(const char* name, const char* value) : name_(name) {
        if (qEnvironmentVariableIsSet(name)) saved_ = qgetenv(name);
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    // Restores either the saved value or the absence.
    ~EnvFixture() {
        if (saved_)
            qputenv(name_, *saved_);
        else
            qunsetenv(name_);
    }

private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

// The second block checks that a variable set to empty comes back empty rather than unset.
TEST(ScopedEnv, PutsBackTheEarlierValueOrItsAbsence) {
    {
        const EnvFixture unset("QM_TEST_SCOPED", nullptr);
        {
            const ScopedEnv scope("QM_TEST_SCOPED", "inside");
            EXPECT_EQ(qgetenv("QM_TEST_SCOPED"), "inside");
        }
        EXPECT_FALSE(qEnvironmentVariableIsSet("QM_TEST_SCOPED"));
    }
    {
        const EnvFixture set("QM_TEST_SCOPED", "");
        { const ScopedEnv scope("QM_TEST_SCOPED", "inside"); }
        EXPECT_TRUE(qEnvironmentVariableIsSet("QM_TEST_SCOPED"));
        EXPECT_EQ(qgetenv("QM_TEST_SCOPED"), "");
    }
}

struct GlCase {
    const char* name;
    const char* quick_backend;
    const char* rhi_backend;
    const char* gl_integration;
    bool without_gl;
};

// A scope is returned only when none of the three variables is set, and while it lives
// QT_XCB_GL_INTEGRATION reads "none".
TEST(SoftwareDrawing, TheGlStackIsLeftOutOnlyWhereTheUserChoseNothing) {
    const GlCase cases[] = {
        {"nothing chosen", nullptr, nullptr, nullptr, true},
        {"a Qt Quick backend", "opengl", nullptr, nullptr, false},
        {"an RHI backend", nullptr, "vulkan", nullptr, false},
        {"a GL integration", nullptr, nullptr, "xcb_egl", false},
    };
    for (const GlCase& c : cases) {
        // Declared in the loop body, so the fixtures restore the environment at the end of each
        // case, in reverse order.
        const EnvFixture quick("QT_QUICK_BACKEND", c.quick_backend);
        const EnvFixture rhi("QSG_RHI_BACKEND", c.rhi_backend);
        const EnvFixture gl("QT_XCB_GL_INTEGRATION", c.gl_integration);
        {
            const auto scope = without_gl_for_software_drawing();
            EXPECT_EQ(scope.has_value(), c.without_gl) << c.name;
            if (c.without_gl) {
                EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), "none") << c.name;
            }
        }
        // The user's own value, or none, once the application object is made.
        EXPECT_EQ(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray(c.gl_integration ? c.gl_integration : "")) << c.name;
        // A GL integration alone does not stop software drawing; only a Qt Quick or RHI backend
        // does.
        EXPECT_EQ(draws_in_software(), !c.quick_backend && !c.rhi_backend) << c.name;
    }
}

}  // namespace
}  // namespace qm
