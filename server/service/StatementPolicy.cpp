/*
 * Sorts each command text into lookup, statement or refused, and maps the two policies to and from
 * their command-line names. admitStatement tests in order: NUL, blank, lookup shape, then the
 * policy. An Admission that no step fills in stays refused.
 */
#include "service/StatementPolicy.h"

#include "WireNames.h"

namespace etikon::server {

QString statementPolicyName(StatementPolicy policy)
{
    return policy == StatementPolicy::Lookup ? QStringLiteral("lookup")
                                             : QStringLiteral("read-only");
}

std::optional<StatementPolicy> statementPolicyFromName(const QString &name)
{
    if (name == QLatin1String("lookup"))
        return StatementPolicy::Lookup;
    if (name == QLatin1String("read-only"))
        return StatementPolicy::ReadOnly;
    return std::nullopt;
}

Admission admitStatement(StatementPolicy policy, const QString &commandText)
{
    Admission a;
    if (commandText.contains(QChar(u'\0'))) {
        a.refusal = QStringLiteral("the command text holds a NUL character");
        return a;
    }
    if (commandText.trimmed().isEmpty()) {
        a.refusal = QStringLiteral("the command text is empty");
        return a;
    }
    // Tried before the policy is looked at, so a lookup reaches the caller as parsed values in
    // read-only mode too, not as SQL text.
    if (auto lookup = parseLookupCommand(commandText.toUtf8())) {
        a.kind = Admission::Kind::Lookup;
        a.lookup = std::move(*lookup);
        return a;
    }
    if (policy == StatementPolicy::ReadOnly) {
        a.kind = Admission::Kind::Statement;
        return a;
    }
    // Only %1 and %2 are filled; the other percent signs have no digit after them and stay as
    // written.
    a.refusal = QStringLiteral(
                    "this server runs only the price lookup (%1'...'%2'%...%'); other "
                    "statements are refused under its statement policy "
                    "(--statements lookup)")
                    .arg(QLatin1StringView(protocol::kLookupPrefix),
                         QLatin1StringView(protocol::kLookupMiddle));
    return a;
}

}  // namespace etikon::server
