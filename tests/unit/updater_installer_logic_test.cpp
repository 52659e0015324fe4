// Installer kinds, argument escaping, parameter texts and the Windows
// command-line splitter that turns those texts back into argument lists.
#include <gtest/gtest.h>

#include "platform/base/windows_cmdline.hpp"
#include "updater/install/installer.hpp"

using namespace lumo::updater;
using lumo::platform::split_windows_command_line;
using Args = std::vector<std::string>;

namespace {

// Takes ints so that hex values above 127 and character literals can share one list without
// narrowing errors.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(InstallerKind, RecognisedFromLeadingBytes) {
  // Two bytes are enough for nsis, but msi needs all eight of its signature. A zip may also start
  // with 50 4B 30 30, and then counts only if a complete 50 4B 03 04 follows: with the last byte
  // cut off the result is empty.
  const std::pair<std::vector<std::uint8_t>, std::optional<BundleKind>> cases[] = {
      {{}, std::nullopt},
      {bytes({0x4D}), std::nullopt},
      {bytes({0x4D, 0x5A}), BundleKind::nsis},
      {bytes({0x4D, 0x5A, 0x90, 0x00}), BundleKind::nsis},
      {bytes({0x50, 0x4B, 0x03, 0x04}), BundleKind::zip},
      {bytes({0x50, 0x4B, 0x05, 0x06, 0, 0}), BundleKind::zip},
      {bytes({0x50, 0x4B, 0x07, 0x08}), BundleKind::zip},
      {bytes({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}), BundleKind::zip},
      {bytes({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03}), std::nullopt},
      {bytes({0x50, 0x4B, 0x03}), std::nullopt},
      {bytes({0x50, 0x4B, 0x01, 0x02}), std::nullopt},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}), BundleKind::msi},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00}), BundleKind::msi},
      {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}), std::nullopt},
      {bytes({0x7F, 'E', 'L', 'F'}), std::nullopt},
  };
  for (const auto& [b, kind] : cases) EXPECT_EQ(recognise_bundle(b), kind) << b.size() << " bytes";
}

TEST(InstallerArgs, MsiEscaping) {
  // The result is placed inside the quoted LAUNCHAPPARGS value, so each wrapping quote is doubled
  // and a quote within the argument becomes four. For -x="q" that makes six on each side of q: two
  // to wrap and four for the quote itself. With a leading dash only the part after the first = is
  // wrapped; a=b c has no dash and is wrapped whole. A tab alone does not cause wrapping.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("""")"},
      {"--foo", "--foo"},
      {"a b", R"(""a b"")"},
      {R"(--path=C:\x y)", R"(--path=""C:\x y"")"},
      {"/minimized", "/minimized"},
      {R"(C:\a b\)", R"(""C:\a b\"")"},
      {R"(say "hi")", R"(""say """"hi"""""")"},
      {R"(-x="q")", R"(-x=""""""q"""""")"},
      {"a=b c", R"(""a=b c"")"},
      {"-a=b=c d", R"(-a=""b=c d"")"},
      {"tab\tonly", "tab\tonly"},
  };
  for (const auto& [arg, escaped] : cases) EXPECT_EQ(msi_escape(arg), escaped) << arg;
}

TEST(InstallerArgs, NsisEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"--foo", "--foo"},
      {"a b", R"("a b")"},
      {R"(--path=C:\x y)", R"("--path=C:\x y")"},
      {"/minimized", R"("/minimized")"},
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\b)", R"(a\\b)"},
      {"a\tb", "\"a\tb\""},
      {R"(x \\)", R"("x \\\\")"},
  };
  for (const auto& [arg, escaped] : cases) EXPECT_EQ(nsis_escape(arg), escaped) << arg;
}

// An NSIS installer reads its command line by the same rules the splitter
// implements, so escaping then splitting must give the arguments back.
TEST(InstallerArgs, NsisEscapingRoundTripsThroughTheSplitter) {
  const Args args{"",           "--foo",  "a b",     R"(--path=C:\x y)",   "/minimized",
                  R"(C:\a b\)", R"(a"b)", R"(a\"b)", R"(\\server\share\)", R"(q "x" \" y\\)",
                  "a\tb",       R"("")",  "\\"};
  Args escaped;
  for (const auto& a : args) escaped.push_back(nsis_escape(a));
  std::string text;
  // The empty argument comes first and is escaped to a pair of quotes, so the text is no longer
  // empty and the separator before the second argument is not lost.
  for (const auto& e : escaped) text += (text.empty() ? "" : " ") + e;
  EXPECT_EQ(split_windows_command_line(text), args) << text;
}

TEST(InstallerArgs, MsiParameterTexts) {
  const std::string path = "C:\\Temp\\Orkano Lumo-1.45.0-updater-Ab3dE9\\Orkano Lumo-1.45.0-installer.msi";
  const std::string head = "/i \"" + path + "\" ";
  struct Case {
    std::optional<std::string> mode;
    Args installer_args, current;
    std::string expected;
  };
  // No mode gives the same switches as passive. The installer's own arguments are copied in
  // unescaped, before AUTOLAUNCHAPP, and only the current arguments are escaped. In the last case
  // the final five quotes are four for the empty argument and one that closes LAUNCHAPPARGS.
  const Case cases[] = {
      {std::nullopt, {}, {}, head + R"(/passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {"passive",
       {},
       {"--foo", "a b"},
       head + R"(/passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--foo ""a b""")"},
      {"basicUi",
       {},
       {R"(--path=C:\x y)", "/minimized"},
       head + R"(/qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--path=""C:\x y"" /minimized")"},
      {"quiet",
       {"TARGETDIR=C:\\x y", "/l*v log.txt"},
       {R"(C:\a b\)", ""},
       head + R"(/quiet /promptrestart TARGETDIR=C:\x y /l*v log.txt AUTOLAUNCHAPP=True )" +
           R"(LAUNCHAPPARGS="""C:\a b\"" """"")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installer_parameters(InstallerType::msi, path, c.mode, c.installer_args, c.current), c.expected);
}

TEST(InstallerArgs, NsisParameterTexts) {
  const std::string path = "C:\\Temp\\x\\Orkano Lumo-1.45.0-installer.exe";
  struct Case {
    std::optional<std::string> mode;
    Args installer_args, current;
    std::string expected;
  };
  // The path is not part of this text, since the installer itself is the program that runs. Its
  // own arguments follow the current ones because NSIS accepts /D= only as the last parameter, and
  // unquoted. The basicUi mode adds neither a display switch nor /R.
  const Case cases[] = {
      {std::nullopt, {}, {}, "/P /R /UPDATE /ARGS"},
      {std::nullopt, {}, {"--foo", "a b"}, R"(/P /R /UPDATE /ARGS --foo "a b")"},
      {"quiet",
       {"/D=C:\\x"},
       {R"(--path=C:\x y)", "/minimized"},
       R"(/S /R /UPDATE /ARGS "--path=C:\x y" "/minimized" /D=C:\x)"},
      {"basicUi", {}, {R"(C:\a b\)", ""}, R"(/UPDATE /ARGS "C:\a b\\" "")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(installer_parameters(InstallerType::nsis, path, c.mode, c.installer_args, c.current), c.expected);
}

TEST(InstallerArgs, MsiTextSplitsIntoTheExpectedArguments) {
  const std::string path = "/tmp/Orkano Lumo-1.45.0-updater-Ab3dE9/Orkano Lumo-1.45.0-installer.msi";
  EXPECT_EQ(split_windows_command_line(installer_parameters(InstallerType::msi, path, std::nullopt, {}, {})),
            (Args{"/i", path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}));
  // Inside the quoted value each doubled quote reads as one literal quote and leaves the quoting
  // open, so the space in a b does not split, and the third quote at the end closes the value.
  EXPECT_EQ(
      split_windows_command_line(installer_parameters(InstallerType::msi, path, std::nullopt, {}, {"--foo", "a b"})),
      (Args{"/i", path, "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", R"(LAUNCHAPPARGS=--foo "a b")"}));
}

TEST(InstallerArgs, ProgramToRun) {
  EXPECT_EQ(installer_program(InstallerType::msi, "x.msi", std::string("C:\\Windows")),
            "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(installer_program(InstallerType::msi, "x.msi", std::nullopt), "msiexec.exe");
  // A Windows directory that is not valid UTF-8 is treated like a missing one, and the bare
  // program name is used.
  EXPECT_EQ(installer_program(InstallerType::msi, "x.msi", std::string("C:\\\xff")), "msiexec.exe");
  EXPECT_EQ(installer_program(InstallerType::nsis, "/t/Orkano Lumo-1.45.0-installer.exe", std::string("C:\\W")),
            "/t/Orkano Lumo-1.45.0-installer.exe");
}

TEST(WindowsCommandLine, Splitting) {
  // Backslashes count only before a quote: two give one backslash and the quote opens or closes,
  // three give one backslash and a literal quote. So a\\\"b c splits at the space, while a\\"b c"
  // does not. Blank text gives no arguments, but a pair of quotes gives one empty argument. The
  // first word follows these rules too, with no special case for a program name.
  const std::pair<std::string, Args> cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b\t c ", {"a", "b", "c"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"("" "")", {"", ""}},
      {R"(a\\b \c)", {R"(a\\b)", R"(\c)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b c)", {R"(a\"b)", "c"}},
      {R"(a\\\\"b c")", {R"(a\\b c)"}},
      {R"(\")", {R"(")"}},
      {R"("a""b")", {R"(a"b)"}},
      {R"("a""")", {R"(a")"}},
      {R"("a"" b" c)", {R"(a" b)", "c"}},
      {R"("unterminated x)", {"unterminated x"}},
      {R"("C:\a b\\")", {R"(C:\a b\)"}},
      {R"(trailing\)", {R"(trailing\)"}},
      {R"(LAUNCHAPPARGS="")", {"LAUNCHAPPARGS="}},
  };
  for (const auto& [text, args] : cases) EXPECT_EQ(split_windows_command_line(text), args) << text;
}

}  // namespace
