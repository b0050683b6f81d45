// The focused window's class through stand-in xdotool and xprop scripts, the terminal
// test, and the two small process helpers.
#include "inject/inject.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace nolu::inject {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_script;

// A stand-in that prints `output` and exits with `code`, whatever its arguments.
std::string printing(std::string const& output, int code = 0) {
    // The output is placed between single quotes in the script, so it must not itself hold a
    // single quote.
    return "#!/bin/sh\nprintf '%s' '" + output + "'\nexit " + std::to_string(code) + "\n";
}

// xprop answering the root query with `root` and the WM_CLASS query of 0x2a00007 with `wm_class`.
std::string xprop(std::string const& root, std::string const& wm_class, int root_code = 0) {
    // Any other argument list exits 9, so a query for another window id or another property fails.
    return "#!/bin/sh\n"
           "if [ \"$1\" = -root ] && [ \"$2\" = _NET_ACTIVE_WINDOW ]; then printf '%s' '" + root + "'; exit "
        + std::to_string(root_code) + "; fi\n"
          "if [ \"$1\" = -id ] && [ \"$2\" = 0x2a00007 ] && [ \"$3\" = WM_CLASS ]; then printf '%s' '" + wm_class
        + "'; exit 0; fi\n"
          "exit 9\n";
}

// active_window_class tries xdotool first. When that fails or prints only blanks, it asks xprop
// for the root's active window id and then that window's WM_CLASS, taking the first quoted name.
// Example: the root gives 0x2a00007, and the line "navigator", "Firefox" gives "navigator". A
// failing or blank root query gives "".
TEST(WindowClass, LookupTable) {
    std::string const root = "_NET_ACTIVE_WINDOW(WINDOW): window id # 0x2a00007\n";
    struct Case {
        std::string name;
        std::optional<std::string> xdotool;  // script text, or absent
        std::optional<std::string> xprop;
        std::string expected;
    };
    Case const cases[] = {
        { "xdotool's class name", printing("Firefox\n"), xprop(root, "WM_CLASS(STRING) = \"navigator\", \"Firefox\""), "Firefox" },
        { "xdotool fails: xprop's instance name", printing("", 1), xprop(root, "WM_CLASS(STRING) = \"navigator\", \"Firefox\""), "navigator" },
        { "xdotool absent", std::nullopt, xprop(root, "WM_CLASS(STRING) = \"gnome-terminal-server\", \"Gnome-terminal\""), "gnome-terminal-server" },
        { "xdotool prints blanks", printing("  \n "), xprop(root, "WM_CLASS(STRING) = \"a\", \"b\""), "a" },
        { "root query prints blanks", printing("", 1), xprop(" \n\t", "WM_CLASS(STRING) = \"a\", \"b\""), "" },
        { "root query fails", printing("", 1), xprop(root, "WM_CLASS(STRING) = \"a\", \"b\"", 1), "" },
        { "no such atom", printing("", 1), xprop(root, "WM_CLASS:  not found."), "" },
        { "one quote", printing("", 1), xprop(root, "WM_CLASS(STRING) = \"half-open"), "half-open" },
        { "nothing at all", std::nullopt, std::nullopt, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so a script from an earlier case is never found.
        TempDir bin;
        if (c.xdotool) write_script(bin / "xdotool", *c.xdotool);
        if (c.xprop) write_script(bin / "xprop", *c.xprop);
        ScopedEnv env;
        env.set("PATH", bin.path().string());  // the real tools must not answer
        EXPECT_EQ(active_window_class(), c.expected);
    }
}

// The expected results show case-folded substring matching over ASCII only. "FOOT" matches foot
// and "steam" contains "st", while fullwidth "ＸＴＥＲＭ" is not folded and "s-t" splits "st".
TEST(WindowClass, TerminalTestIsAnAsciiLowerCaseSubstringTest) {
    struct Case { std::string window_class; bool terminal; };
    Case const cases[] = { { "XTerm", true }, { "Gnome-terminal", true }, { "steam", true }, { "Steam", true },
        { "URxvt", true }, { "kitty", true }, { "org.wezfurlong.wezterm", true }, { "FOOT", true }, { "Alacritty", true },
        { "Konsole", true }, { "Terminator", true }, { "com.gexperts.Tilix", true }, { "Xfce4-terminal", true },
        { "", false }, { "Firefox", false }, { "Code", false }, { "ＸＴＥＲＭ", false }, { "s-t", false } };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.window_class);
        EXPECT_EQ(is_terminal_class(c.window_class), c.terminal);
    }
    // Each of the twelve fragments marks a terminal on its own and inside a longer class.
    for (std::string const fragment : { "gnome-terminal", "konsole", "xterm", "alacritty", "kitty", "terminator",
             "tilix", "xfce4-terminal", "wezterm", "st", "urxvt", "foot" }) {
        SCOPED_TRACE(fragment);
        EXPECT_TRUE(is_terminal_class(fragment));
        EXPECT_TRUE(is_terminal_class("x." + fragment + ".y"));
    }
}

// command_stdout trims blanks at both ends and ignores standard error. It gives nullopt on a
// nonzero exit, on output that trims to nothing and on a program that is not found. A byte that is
// not UTF-8 becomes U+FFFD.
TEST(WindowClass, CommandStdoutGivesTrimmedOutputOnlyOnSuccess) {
    TempDir bin;
    write_script(bin / "ok", "#!/bin/sh\nprintf '  %s \\n' \"$1\"\nprintf 'noise' >&2\n");
    write_script(bin / "fails", "#!/bin/sh\necho text\nexit 3\n");
    write_script(bin / "silent", "#!/bin/sh\nprintf ' \\n'\n");
    write_script(bin / "bad-bytes", "#!/bin/sh\nprintf 'a\\377b'\n");
    ScopedEnv env;
    env.prepend_path(bin.path());
    EXPECT_EQ(command_stdout("ok", { "値 x" }), "値 x");
    EXPECT_EQ(command_stdout("fails", {}), std::nullopt);
    EXPECT_EQ(command_stdout("silent", {}), std::nullopt);
    // The literal is split so that "b" is not read as part of the \xbd escape.
    EXPECT_EQ(command_stdout("bad-bytes", {}), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(command_stdout("no-such-program-here", {}), std::nullopt);
}

TEST(WindowClass, HasToolAsksWhich) {
    TempDir bin;
    write_script(bin / "which", "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = present ]\n");
    ScopedEnv env;
    env.set("PATH", bin.path().string());
    EXPECT_TRUE(has_tool("present"));
    EXPECT_FALSE(has_tool("absent"));
    // PATH now names a directory that does not exist, so `which` itself cannot start, and has_tool
    // reports false.
    env.set("PATH", (bin / "empty").string());
    EXPECT_FALSE(has_tool("present"));  // no which at all
}

}
}
