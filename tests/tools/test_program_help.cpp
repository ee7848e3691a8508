// --help of every program and every etikon-server command, run as the real
// programs: status 0, the usage line, every option with its default (or
// "required"), each option the text names taken by the command; and the
// manual pages the build makes from them with help2man, holding the same
// options.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest prints QString values in failure messages.
inline std::ostream &operator<<(std::ostream &os, const QString &s)
{
    // Defined outside the unnamed namespace below because GoogleTest's templates find it by
    // argument-dependent lookup, which searches QString's own namespace, the global one.
    return os << s.toStdString();
}

namespace {

// Limit for each single process, gzip included, not for a whole test.
constexpr int kWaitMs = 30000;

struct ProgramRun
{
    // Stays -1, with both texts empty, when the program fails to start, crashes or runs past
    // kWaitMs.
    int exitCode = -1;
    QString out;
    QString err;
};

ProgramRun run(const QString &program, const QStringList &args)
{
    QProcess p;
    // The checker's window is never shown for --help: no display is needed.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // With this set to offscreen, for example, a window program would start without a display and
    // hide that it needs one.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    // A command that reads standard input gets end of file at once instead of waiting for input
    // until kWaitMs runs out.
    p.closeWriteChannel();
    if (!p.waitForFinished(kWaitMs) || p.exitStatus() != QProcess::NormalExit)
        return {};
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

const QString kServer = QStringLiteral(ETIKON_SERVER_BINARY);

// The option lines of a help text: "    --name VALUE  meaning".
QStringList optionLines(const QString &help)
{
    // Takes lines with exactly four spaces before the dashes. Deeper indented continuation lines
    // are left out, so callers see only the first line of an option's meaning, and trimming makes
    // the option name the first word.
    QStringList out;
    for (const QString &line : help.split(u'\n'))
        if (line.startsWith(QLatin1String("    --")))
            out.append(line.trimmed());
    return out;
}

struct CommandCase
{
    // Also the suffix of the test's name, so it must be unique in the suite and hold only letters,
    // digits and underscores.
    const char *command;
    QStringList options;  // each must be listed
};

// GoogleTest calls this to describe the parameter; without it the struct would be printed as raw
// bytes.
void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.command;
}

class CommandHelp : public testing::TestWithParam<CommandCase>
{
};

// Reads the command's help once, compares it with the expected options, then runs the command once
// for each option line found there. The list in the parameter and the help text thus check each
// other: a missing option fails the first comparison, and a listed one the command does not know
// fails the runs.
TEST_P(CommandHelp, EveryOptionWithItsDefaultAndTaken)
{
    const CommandCase &c = GetParam();
    const QString command = QString::fromUtf8(c.command);
    const ProgramRun help = run(kServer, {command, QStringLiteral("--help")});
    // Stops here on failure, because all later checks work on this text.
    ASSERT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.err.isEmpty()) << help.err;
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("usage: etikon-server %1 ").arg(command)))
        << help.out;
    // The same text however it is asked for.
    EXPECT_EQ(run(kServer, {command, QStringLiteral("-h")}).out, help.out);
    EXPECT_EQ(run(kServer, {QStringLiteral("help"), command}).out, help.out);

    const QStringList lines = optionLines(help.out);
    QStringList names;
    for (const QString &line : lines) {
        names.append(line.section(u' ', 0, 0));
        // Looks at the first line of the option only, so the default or the word "required" has to
        // stand there and not in a continuation line.
        EXPECT_TRUE(line.contains(QLatin1String("default")) ||
                    line.contains(QLatin1String("required")))
            << "no default: " << line.toStdString();
    }
    // Works in one direction: an option the help lists but the case does not name passes here and
    // is still tried out below.
    for (const QString &option : c.options)
        EXPECT_TRUE(names.contains(option)) << option.toStdString() << " not in\n"
                                            << help.out.toStdString();

    // Each option listed is one the command takes: whatever else goes wrong
    // with the arguments, its name is not unknown.
    for (const QString &line : lines) {
        const QString name = line.section(u' ', 0, 0);
        // Tells values from flags by the spacing. "--name VALUE  meaning" gives "VALUE", while
        // "--flag  meaning" has two spaces after the name, so the field between them is empty.
        const QString second = line.section(u' ', 1, 1);
        QStringList args{command, name};
        if (!second.isEmpty())  // "--name VALUE  ..." rather than "--flag  ..."
            args.append(QStringLiteral("x"));
        // The exit status is left unchecked, since "x" may be a bad value and other required
        // options are absent; only the complaint about an unknown name matters.
        const ProgramRun r = run(kServer, args);
        EXPECT_FALSE((r.out + r.err).contains(QLatin1String("unknown option")))
            << args.join(u' ').toStdString() << ": " << r.err.toStdString();
    }
    // ... which would show: an option no command has.
    const ProgramRun bogus =
        run(kServer, {command, QStringLiteral("--no-such-option"), QStringLiteral("x")});
    // (check reports it as its configuration line on standard output.)
    EXPECT_TRUE((bogus.out + bogus.err).contains(QLatin1String("unknown option --no-such-option")))
        << bogus.out.toStdString() << bogus.err.toStdString();
}

// Used for both serve and check, so an option added here must appear in the help of both commands.
const QStringList kServeOptions = {QStringLiteral("--catalogue"),
                                   QStringLiteral("--users"),
                                   QStringLiteral("--listen"),
                                   QStringLiteral("--statements"),
                                   QStringLiteral("--query-timeout-ms"),
                                   QStringLiteral("--max-connections"),
                                   QStringLiteral("--login-timeout-ms"),
                                   QStringLiteral("--query-threads"),
                                   QStringLiteral("--statement-threads"),
                                   QStringLiteral("--login-threads"),
                                   QStringLiteral("--max-frame-bytes"),
                                   QStringLiteral("--max-request-bytes"),
                                   QStringLiteral("--max-unsent-bytes"),
                                   QStringLiteral("--max-unauthenticated-per-address"),
                                   QStringLiteral("--login-checks-per-address"),
                                   QStringLiteral("--log-format"),
                                   QStringLiteral("--stats"),
                                   QStringLiteral("--stats-days"),
                                   QStringLiteral("--stats-max-mb"),
                                   QStringLiteral("--status"),
                                   QStringLiteral("--status-allow-remote"),
                                   QStringLiteral("--status-refresh"),
                                   QStringLiteral("--config")};

// A new command needs an entry here and its name in the loop of EtikonServerHelpHoldsEveryCommand,
// which keeps its own list.
INSTANTIATE_TEST_SUITE_P(
    Commands,
    CommandHelp,
    testing::Values(CommandCase{"serve", kServeOptions},
                    CommandCase{"check", kServeOptions},
                    CommandCase{"adduser",
                                {QStringLiteral("--users"), QStringLiteral("--iterations")}},
                    CommandCase{"demo",
                                {QStringLiteral("--catalogue"), QStringLiteral("--products"),
                                 QStringLiteral("--force")}},
                    CommandCase{"import",
                                {QStringLiteral("--catalogue"), QStringLiteral("--encoding"),
                                 QStringLiteral("--replace"), QStringLiteral("--allow-shrink"),
                                 QStringLiteral("--max-shrink")}},
                    CommandCase{"repair", {QStringLiteral("--catalogue")}},
                    CommandCase{"report",
                                {QStringLiteral("--stats"), QStringLiteral("--since"),
                                 QStringLiteral("--format"), QStringLiteral("--output"),
                                 QStringLiteral("--output-dir"), QStringLiteral("--section")}}),
    [](const testing::TestParamInfo<CommandCase> &info) {
        // Names the tests after the command, as in
        // Commands/CommandHelp.EveryOptionWithItsDefaultAndTaken/serve, instead of by position.
        return std::string(info.param.command);
    });

TEST(ProgramHelp, EtikonServerHelpHoldsEveryCommand)
{
    const ProgramRun help = run(kServer, {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.startsWith(QLatin1String("Usage: etikon-server serve "))) << help.out;
    for (const char *command :
         {"serve", "adduser", "demo", "import", "repair", "check", "report"}) {
        // The newlines on both sides make the name count only as a heading on a line of its own.
        // The option lines below come trimmed from optionLines and are searched with two spaces in
        // front, so an indent of two or more matches.
        EXPECT_TRUE(help.out.contains(QStringLiteral("\n%1:\n").arg(QLatin1String(command))))
            << command;
        // Its options, as in its own help.
        for (const QString &line : optionLines(
                 run(kServer, {QString::fromLatin1(command), QStringLiteral("--help")}).out))
            EXPECT_TRUE(help.out.contains(QStringLiteral("  ") + line))
                << command << ": " << line.toStdString();
    }
    const ProgramRun version = run(kServer, {QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, QStringLiteral("etikon-server %1\n").arg(QLatin1String(ETIKON_VERSION)));
    // "serv" is the beginning of a real command, so this also shows that shortened names are not
    // accepted.
    const ProgramRun unknown = run(kServer, {QStringLiteral("help"), QStringLiteral("serv")});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains(QLatin1String("unknown command \"serv\""))) << unknown.err;
}

// Relies on run() removing the display variables: the checker has to answer --help and --version
// before it needs a window system.
TEST(ProgramHelp, CheckerHelpWithoutADisplay)
{
    const QString checker = QStringLiteral(ETIKON_CHECKER_BINARY);
    const ProgramRun help = run(checker, {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    EXPECT_TRUE(help.out.startsWith(QLatin1String("Usage: etikon [--kiosk]\n"))) << help.out;
    // The leading newline and two spaces tie the match to an option's own entry, so a mention in
    // the usage line or in running text does not count.
    for (const char *option : {"--kiosk", "--hash-pin", "--help", "--version"})
        EXPECT_TRUE(help.out.contains(QStringLiteral("\n  %1 ").arg(QLatin1String(option))))
            << option;
    // The parenthesis is left open because more text may follow "off".
    EXPECT_TRUE(help.out.contains(QLatin1String("(default: off"))) << help.out;
    const ProgramRun version = run(checker, {QStringLiteral("--version")});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, QStringLiteral("etikon %1\n").arg(QLatin1String(ETIKON_VERSION)));
}

// ---- the manual pages ----------------------------------------------------------------
#ifdef ETIKON_MAN_DIR

QString manPage(const QString &name)
{
    QProcess zcat;
    zcat.start(QStringLiteral("gzip"),
               {QStringLiteral("-dc"), QDir(QStringLiteral(ETIKON_MAN_DIR)).filePath(name)});
    // A missing gzip, a missing page and a damaged one all give an empty string, which the caller
    // must treat as failure.
    if (!zcat.waitForFinished(kWaitMs) || zcat.exitCode() != 0)
        return {};
    return QString::fromUtf8(zcat.readAllStandardOutput());
}

struct PageCase
{
    // File name without the .gz ending, which the test adds; it is also turned into the test's
    // name.
    const char *page;
    const char *program;  // null: written by hand
    QStringList mustHold;
};

void PrintTo(const PageCase &c, std::ostream *os)
{
    *os << c.page;
}

class ManPage : public testing::TestWithParam<PageCase>
{
};

// Checks the sections and the fixed texts for every page, then, for pages with a program, compares
// the page with what that program's --help prints now. A page left over from an older help text
// fails on the new option.
TEST_P(ManPage, MadeWithEveryOption)
{
    const PageCase &c = GetParam();
    const QString page = manPage(QString::fromUtf8(c.page) + QStringLiteral(".gz"));
    ASSERT_FALSE(page.isEmpty()) << c.page;
    EXPECT_TRUE(page.contains(QLatin1String(".SH NAME"))) << page.left(400);
    EXPECT_TRUE(page.contains(QLatin1String(".SH SYNOPSIS"))) << page.left(400);
    // roff writes a dash in an option as "\-".
    for (const QString &text : c.mustHold)
        EXPECT_TRUE(page.contains(QString(text).replace(u'-', QLatin1String("\\-"))))
            << text.toStdString();
    if (c.program) {
        // Every option line of the program's help is in the page.
        const ProgramRun help = run(QString::fromUtf8(c.program), {QStringLiteral("--help")});
        // MultilineOption lets ^ match at every line start. The dashes must follow the indent
        // directly, so of etikon-lookup's help the entries --raw, --help and --version match, but
        // not the "or:" line that names --help after other words.
        static const QRegularExpression option(QStringLiteral("^ +(--[a-z-]+)"),
                                               QRegularExpression::MultilineOption);
        int options = 0;
        for (auto it = option.globalMatch(help.out); it.hasNext(); ++options) {
            // A name such as --kiosk is searched as \-\-kiosk, the form it has in the page source.
            const QString name = it.next().captured(1);
            EXPECT_TRUE(page.contains(QString(name).replace(u'-', QLatin1String("\\-"))))
                << name.toStdString();
        }
        // Keeps the loop from passing without checking anything: a failed run or a help text in
        // another layout gives 0 matches and fails here.
        EXPECT_GE(options, 2) << help.out.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages,
    ManPage,
    testing::Values(
        PageCase{"etikon-server.1",
                 ETIKON_SERVER_BINARY,
                 {QStringLiteral("price server for Etikon price checkers"),
                  QStringLiteral("--log-format"), QStringLiteral("/etc/etikon/server.ini")}},
        PageCase{"etikon.1", ETIKON_CHECKER_BINARY, {QStringLiteral("--kiosk")}},
        PageCase{"etikon-lookup.1", ETIKON_LOOKUP_BINARY, {QStringLiteral("--raw")}},
        PageCase{"etikon-kiosk.1",
                 nullptr,
                 {QStringLiteral("ETIKON_KIOSK_DIR"), QStringLiteral("etikon --kiosk")}}),
    [](const testing::TestParamInfo<PageCase> &info) {
        // GoogleTest allows only letters, digits and underscores in test names, so etikon-server.1
        // becomes etikon_server_1.
        std::string name = info.param.page;
        for (char &ch : name)
            if (ch == '-' || ch == '.')
                ch = '_';
        return name;
    });
#endif

}  // namespace
